# Bash completion for quarn and quarn-repo.
#
# quarn: the command words, the options --root DIR, --yes and --dry-run,
# --json after the commands that list (ls, search, info, owner, files, repo
# and verify), the ls selectors, "list" after repo, the installed package names for remove,
# reinstall, upgrade, verify, files, hold, unhold and mark (read from var/lib/quarn/installed.json
# of the --root tree on the command line, or of /), the names the
# repositories offer for install and info (the first column of "quarn ls"),
# file names for owner, --explicit and --dependency for mark, --last and --json
# for history, --ignore-config for verify, keep and take after config, file
# names after config keep or take, and --download-only for install, reinstall
# and upgrade.
# quarn-repo: its commands and options, with directories or file names of the
# kind each argument takes (.json, .spkg, .key), and for remove the entries
# that "quarn-repo list" shows for the repository named.
#
# Installed as share/bash-completion/completions/quarn and .../quarn-repo, so
# that bash-completion loads it for either program; it can also be sourced.

# _quarn_words WORDS...: COMPREPLY gets the WORDS that begin with $cur.
_quarn_words() {
  local word
  COMPREPLY=()
  for word in "$@"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
}

# _quarn_files [PATTERN]: COMPREPLY gets the directories and the files
# matching the glob PATTERN (every file when it is left out) that begin with
# $cur.
_quarn_files() {
  local line
  COMPREPLY=()
  compopt -o filenames 2>/dev/null
  while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -d -- "$cur")
  if [[ -n ${1-} ]]; then
    while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -X "!$1" -- "$cur")
  else
    while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -- "$cur")
  fi
}

# _quarn_directories: COMPREPLY gets the directories that begin with $cur.
_quarn_directories() {
  local line
  COMPREPLY=()
  compopt -o filenames 2>/dev/null
  while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -d -- "$cur")
}

# _quarn_installed ROOT: the names in ROOT's installed database, one a line.
# Inside that file only package manifests have a "name" member, and a package
# name is made of lower-case letters, digits, "-", "_" and ".".
_quarn_installed() {
  local database=${1%/}/var/lib/quarn/installed.json line
  [[ -f $database && -r $database ]] || return 0
  grep -o '"name"[[:space:]]*:[[:space:]]*"[a-z0-9._-]*"' -- "$database" 2>/dev/null |
    while IFS= read -r line; do
      line=${line%\"}
      printf '%s\n' "${line##*\"}"
    done
}

# _quarn_available PROGRAM ROOT: the names the repositories offer, as PROGRAM
# ls lists them for ROOT (the live system when ROOT is empty).
_quarn_available() {
  local program=$1 root=$2 name rest
  [[ $program == \~/* ]] && program=$HOME/${program#\~/}
  command -v -- "$program" >/dev/null 2>&1 || return 0
  if [[ -n $root ]]; then
    "$program" --root "$root" ls 2>/dev/null
  else
    "$program" ls 2>/dev/null
  fi </dev/null | while read -r name rest; do
    [[ $name == *[!a-z0-9._-]* || -z $name ]] || printf '%s\n' "$name"
  done
}

_quarn() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local root="" command="" operands=0 i word

  # The --root value and the command word before the word being completed.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --root ]]; then
      ((i + 1 < COMP_CWORD)) && root=${COMP_WORDS[i + 1]}
      ((i++))
    elif [[ $word == --yes || $word == --dry-run || (-n $command && $word == --json) ]]; then
      :
    elif [[ -z $command ]]; then
      command=$word
    else
      ((operands++))
    fi
  done
  # The value as typed: drop simple quotes and expand a leading ~.
  root=${root#[\'\"]}
  root=${root%[\'\"]}
  [[ $root == \~/* ]] && root=$HOME/${root#\~/}

  if [[ $prev == --root ]]; then
    _quarn_directories
    return 0
  fi
  local options=(--root --yes --dry-run)
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      _quarn_words "${options[@]}" --help -h --version
    else
      _quarn_words update search info ls install reinstall upgrade remove autoremove verify \
        recover repo owner files history version hold unhold mark config clean help
    fi
    return 0
  fi

  case $command in
    l | ls | list)
      if [[ $cur == -* ]]; then
        if ((operands == 0)); then
          _quarn_words -i -u -a --installed --not-installed --available --upgradable --held \
            --json \
            "${options[@]}"
        else
          _quarn_words --json "${options[@]}"
        fi
      fi
      ;;
    repo)
      if [[ $cur == -* ]]; then
        _quarn_words --json "${options[@]}"
      elif ((operands == 0)); then
        _quarn_words list
      fi
      ;;
    i | a | add | install)
      if [[ $cur == -* ]]; then
        _quarn_words "${options[@]}" --download-only
      else
        # shellcheck disable=SC2046
        _quarn_words $(_quarn_available "${COMP_WORDS[0]}" "$root")
      fi
      ;;
    info)
      if [[ $cur == -* ]]; then
        _quarn_words --json "${options[@]}"
      elif ((operands == 0)); then
        # shellcheck disable=SC2046
        _quarn_words $(_quarn_available "${COMP_WORDS[0]}" "$root")
      fi
      ;;
    history)
      # The value of --last is a number: nothing to offer.
      if [[ $prev == --last ]]; then
        COMPREPLY=()
      elif [[ $cur == -* ]]; then
        _quarn_words --last --json "${options[@]}"
      fi
      ;;
    owner)
      if [[ $cur == -* ]]; then
        _quarn_words --json "${options[@]}"
      else
        _quarn_files
      fi
      ;;
    config)
      if [[ $cur == -* ]]; then
        _quarn_words "${options[@]}"
      elif ((operands == 0)); then
        _quarn_words keep take
      else
        _quarn_files
      fi
      ;;
    verify)
      if [[ $cur == -* ]]; then
        _quarn_words --ignore-config --json "${options[@]}"
      else
        # shellcheck disable=SC2046
        _quarn_words $(_quarn_installed "${root:-/}")
      fi
      ;;
    r | d | rm | del | remove | reinstall | upgrade | files | hold | unhold | mark)
      if [[ $cur == -* ]]; then
        case $command in
          files) _quarn_words --json "${options[@]}" ;;
          mark) _quarn_words --explicit --dependency "${options[@]}" ;;
          reinstall | upgrade) _quarn_words "${options[@]}" --download-only ;;
          *) _quarn_words "${options[@]}" ;;
        esac
      else
        # shellcheck disable=SC2046
        _quarn_words $(_quarn_installed "${root:-/}")
      fi
      ;;
    search)
      [[ $cur == -* ]] && _quarn_words --json "${options[@]}"
      ;;
    *)
      [[ $cur == -* ]] && _quarn_words "${options[@]}"
      ;;
  esac
  return 0
}

_quarn_repo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _quarn_words --version --help
    else
      _quarn_words keygen pack publish remove refresh prune mirror list version help
    fi
    return 0
  fi
  local command=${COMP_WORDS[1]} positional=0 i word

  case $prev in
    --manifest) _quarn_files '*.json'; return 0 ;;
    --payload) _quarn_directories; return 0 ;;
    -o) _quarn_files '*.spkg'; return 0 ;;
    --key)
      # mirror checks with the public key; the others sign with the secret one.
      if [[ ${COMP_WORDS[1]} == mirror ]]; then _quarn_files '*.pub'; else _quarn_files '*.key'; fi
      return 0
      ;;
    --id | --expires | --generation | --keep) COMPREPLY=(); return 0 ;;
  esac

  # Positional arguments before the word being completed.
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --manifest | --payload | -o | --id | --key | --expires | --generation | --keep) ((i++)) ;;
      -*) ;;
      *) ((positional++)) ;;
    esac
  done

  case $command in
    keygen)
      if ((positional == 0)) && [[ $cur != -* ]]; then _quarn_files; else COMPREPLY=(); fi
      ;;
    pack)
      _quarn_words --manifest --payload -o
      ;;
    publish)
      if [[ $cur == -* ]]; then
        _quarn_words --id --key --expires --generation --new-key
      elif ((positional == 0)); then
        _quarn_directories
      else
        _quarn_files '*.spkg'
      fi
      ;;
    remove)
      if [[ $cur == -* ]]; then
        _quarn_words --key --expires --new-key
      elif ((positional == 0)); then
        _quarn_directories
      else
        # The entries of the repository named before, as "list" shows them.
        local repo="" name rest
        for ((i = 2; i < COMP_CWORD; i++)); do
          case ${COMP_WORDS[i]} in
            --key | --expires) ((i++)) ;;
            -*) ;;
            *) repo=${COMP_WORDS[i]}; break ;;
          esac
        done
        # shellcheck disable=SC2046
        _quarn_words $("${COMP_WORDS[0]}" list "$repo" 2>/dev/null </dev/null |
          while read -r name rest; do
            [[ $name == generation=* || $name == *[!a-z0-9._-]* || -z $name ]] ||
              printf '%s\n' "$name"
          done)
      fi
      ;;
    refresh)
      if [[ $cur == -* ]]; then
        _quarn_words --key --expires --new-key
      elif ((positional == 0)); then
        _quarn_directories
      fi
      ;;
    prune)
      if [[ $cur == -* ]]; then
        _quarn_words --keep
      elif ((positional == 0)); then
        _quarn_directories
      fi
      ;;
    mirror)
      # The source is an address; the directory comes second.
      if [[ $cur == -* ]]; then
        _quarn_words --key --keep
      elif ((positional == 1)); then
        _quarn_directories
      else
        COMPREPLY=()
      fi
      ;;
    list)
      if ((positional == 0)) && [[ $cur != -* ]]; then _quarn_directories; else COMPREPLY=(); fi
      ;;
    *)
      COMPREPLY=()
      ;;
  esac
  return 0
}

complete -F _quarn quarn
complete -F _quarn_repo quarn-repo
