# Sourced by the demo's scripts: shown WORD... prints a command as a user
# would type it from the top of the tree (paths below it made relative,
# words quoted where the shell needs it).
shown_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
shown() {
  local word words=()
  for word in "$@"; do
    word=${word//$shown_top\//}
    if [[ $word =~ ^[A-Za-z0-9_./,:=+@%-]+$ ]]; then
      words+=("$word")
    else
      words+=("'${word//\'/\'\\\'\'}'")
    fi
  done
  echo "${words[*]}"
}
