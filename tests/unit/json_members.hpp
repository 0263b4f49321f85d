// Test helper: a JSON object written as an ordered list of members, which tests change one
// member at a time (replace a value, drop a member, add one) to build each case.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune_test {

class JsonMembers {
 public:
  using Member = std::pair<std::string, std::string>;  // name, raw JSON value

  explicit JsonMembers(std::vector<Member> members) : members_(std::move(members)) {}

  /// Sets `name` to the raw JSON `value`, replacing it where it stands or adding it at the end.
  JsonMembers& set(const std::string& name, const std::string& value) {
    for (auto& [n, v] : members_) {
      if (n == name) {
        v = value;
        return *this;
      }
    }
    members_.emplace_back(name, value);
    return *this;
  }
  /// Adds a member at the end even when one of that name exists.
  JsonMembers& add(const std::string& name, const std::string& value) {
    members_.emplace_back(name, value);
    return *this;
  }
  JsonMembers& drop(const std::string& name) {
    std::erase_if(members_, [&](const Member& m) { return m.first == name; });
    return *this;
  }
  /// Applies one change: a value sets the member, no value drops it.
  JsonMembers& change(const std::string& name, const std::optional<std::string>& value) {
    return value ? set(name, *value) : drop(name);
  }

  const std::vector<Member>& members() const { return members_; }
  /// The raw value of the first member called `name`, or "" when there is none.
  std::string get(const std::string& name) const {
    for (const auto& [n, v] : members_) {
      if (n == name) return v;
    }
    return {};
  }

  std::string str() const {
    std::string out = "{";
    for (const auto& [name, value] : members_) {
      if (out.size() > 1) out += ",";
      out += "\"" + name + "\":" + value;
    }
    return out + "}";
  }

 private:
  std::vector<Member> members_;
};

}  // namespace kestrune_test
