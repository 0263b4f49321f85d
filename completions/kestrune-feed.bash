# bash completion for kestrune-feed
_kestrune_feed() {
  local cur prev mode word
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in ws | amqp) mode=$word ;; esac
  done
  case $prev in
    --cert | --key | --send-times)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --seed | --rate | --count | --host | --port | --path | --api-key | --ping-interval | \
      --news-every | --max-clients | --url | --exchange | --malformed-every)
      return ;;
  esac
  local common='--seed --rate --count -q --quiet -h --help'
  case $mode in
    ws)
      COMPREPLY=($(compgen -W "$common --host --port --path --cert --key --api-key
        --ping-interval --news-every --max-clients --close-when-done --stamp --send-times" \
        -- "$cur")) ;;
    amqp)
      COMPREPLY=($(compgen -W "$common --url --exchange --malformed-every" -- "$cur")) ;;
    *)
      COMPREPLY=($(compgen -W 'ws amqp -h --help -V --version' -- "$cur")) ;;
  esac
}
complete -o filenames -F _kestrune_feed kestrune-feed
