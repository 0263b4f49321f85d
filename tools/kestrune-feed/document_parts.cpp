#include "document_parts.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kestrune_feed::detail {
namespace json = boost::json;

double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

double quote(double price) {
  return round_to(price, price < 1.0 ? 4 : 2);
}

std::string headline_for(std::string_view keyword, std::string_view company, Draw& d) {
  if (keyword == "offering")
    return fmt::format("{} prices ${}M registered direct offering", company, d.integer(3, 40));
  if (keyword == "fda") return fmt::format("{} receives FDA clearance for lead candidate", company);
  if (keyword == "merger") return fmt::format("{} enters definitive merger agreement", company);
  if (keyword == "earnings")
    return fmt::format("{} reports quarterly revenue up {}% year over year", company,
                       d.integer(12, 240));
  if (keyword == "contract")
    return fmt::format("{} wins ${}M multi-year supply contract", company, d.integer(5, 300));
  if (keyword == "partner") return fmt::format("{} names global distribution partner", company);
  if (keyword == "trial")
    return fmt::format("{} reports positive topline data from phase 2 trial", company);
  if (keyword == "acquisition")
    return fmt::format("{} to be acquired at ${:.2f} per share in cash", company,
                       d.between(2.0, 60.0));
  if (keyword == "buyback")
    return fmt::format("{} board authorizes ${}M share buyback", company, d.integer(10, 500));
  return fmt::format("{} raises full-year guidance", company);
}

std::vector<std::string> some_of(std::span<const std::string_view> pool, std::size_t n, Draw& d) {
  std::vector<std::string> out;
  std::uint64_t used = 0;  // bit set of the pool entries taken (pools are small)
  while (out.size() < n && out.size() < pool.size()) {
    const auto i = d.next() % pool.size();
    if (used & (1ULL << i)) continue;
    used |= 1ULL << i;
    out.emplace_back(pool[i]);
  }
  return out;
}

json::array to_array(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

}  // namespace kestrune_feed::detail
