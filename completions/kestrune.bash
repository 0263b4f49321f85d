# bash completion for kestrune
_kestrune() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -c | --config)
      COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur"))
      return ;;
    --record | --replay)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -t | --tier)
      COMPREPLY=($(compgen -W 'A B C' -- "$cur"))
      return ;;
    --replay-speed)
      COMPREPLY=($(compgen -W '0 0.5 1 2 10' -- "$cur"))
      return ;;
    --rabbitmq-url | --websocket-url | --api-key | -n | --lines)
      return ;;
  esac
  COMPREPLY=($(compgen -W '-c --config --rabbitmq-url --websocket-url --api-key -t --tier
    -n --lines --standard --record --replay --replay-speed -h --help -V --version' -- "$cur"))
}
complete -o filenames -F _kestrune kestrune
