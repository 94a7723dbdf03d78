// The bash and zsh scripts.
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/completion_model.h"
#include "platform/text/split.h"

namespace platform::cli::completion {

using text::Join;

// Builds the bash and zsh completion scripts as text from the contexts of the command tree. Each
// generator writes a context function with one case per command path and a flag_values function
// with one case per valued flag word, then opens the completion function, whose body is the fixed
// driver text. When the shell runs the script, the driver walks the typed words and calls the
// context function again at each command name it recognises, so the lists describe the command
// reached so far. @VAR@ in a driver stands for the program's own prefix and is filled in last,
// over the assembled script.
constexpr std::string_view kBashDriver =
    R"(    # Follow the words before the cursor: flags, and the values of those that
    # take one, are passed over; command names lead down the tree.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        case "$word" in
        --)
            # Only arguments follow.
            return 0
            ;;
        =)
            # The value of --name=value, split off at '=' by the shell.
            if ((i + 1 == COMP_CWORD)); then
                value=1
                valueflag="${COMP_WORDS[i - 1]}"
            fi
            ((i += 1))
            ;;
        -*=* | -)
            ;;
        -*)
            if [[ " $@VAR@valued " == *" $word "* && "${COMP_WORDS[i + 1]-}" != "=" ]]; then
                if ((i + 1 == COMP_CWORD)); then
                    value=1
                    valueflag="$word"
                fi
                ((i += 1))
            fi
            ;;
        *)
            if [[ " $@VAR@cmds " == *" $word "* ]]; then
                cmdpath="${cmdpath:+$cmdpath }$word"
                @VAR@context "$cmdpath" || return 0
            fi
            ;;
        esac
    done
    # The cursor right after --name= stands at that flag's value.
    if [[ "$cur" == "=" ]] && ((COMP_CWORD > 1)); then
        valueflag="${COMP_WORDS[COMP_CWORD - 1]}"
        cur=''
        value=1
    fi
    # A flag's value: its own values where it has them, else the shell's
    # own completion.
    if ((value)); then
        @VAR@flag_values "$valueflag"
        if [[ -n "$@VAR@values" ]]; then
            COMPREPLY=($(compgen -W "$@VAR@values" -- "$cur"))
        fi
        return 0
    fi
    if [[ "$cur" == -*=* ]]; then
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$@VAR@flags" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$@VAR@words" -- "$cur"))
    fi
    return 0
}

)";

std::string Bash(const std::string& program, const std::vector<Context>& contexts) {
  // The prefix goes into function and variable names, so it is built from the identifier form; the
  // registration and the usage lines need the program's real name. An identifier of app gives
  // __app_, hence __app_context and __app_cmds.
  const std::string id = Identifier(program);
  const std::string var = "__" + id + "_";
  std::string s;
  s += "# bash completion for " + program + "\n";
  s += "#\n";
  s += "# Load it into the current shell with\n";
  s += "#     source <(" + program + " completion bash)\n";
  s += "# or save it as /etc/bash_completion.d/" + program + " to have it in every new shell.\n";
  s += "# It needs nothing but bash itself.\n\n";
  s += "# Sets, for a command path ('' for " + program + " itself), its subcommands, the\n";
  s += "# words offered where a command name may stand, its flags and those of its\n";
  s += "# flags that take a value. Fails for a path that names no command.\n";
  s += var + "context()\n{\n    case \"$1\" in\n";
  for (const Context& c : contexts) {
    s += "    " + ShellQuote(c.path) + ")\n";
    // The lists are single strings joined by spaces, because the driver tests membership by
    // substring: the list "help completion" is padded to " help completion " and searched for "
    // help ". The padding keeps a word from matching part of a longer one.
    s += "        " + var + "cmds=" + ShellQuote(Join(c.cmds, " ")) + "\n";
    s += "        " + var + "words=" + ShellQuote(Join(Names(c.words), " ")) + "\n";
    s += "        " + var + "flags=" + ShellQuote(Join(FlagWords(c, FlagSelection::All), " ")) +
         "\n";
    // Valued flags are kept apart from the full list because the driver must know which flags
    // swallow the next word; without it, a flag's value that equals a subcommand's name would lead
    // down the tree.
    s += "        " + var +
         "valued=" + ShellQuote(Join(FlagWords(c, FlagSelection::ValuedOnly), " ")) + "\n";
    s += "        ;;\n";
  }
  s += "    *)\n        return 1\n        ;;\n    esac\n}\n\n";
  s += "# Sets the values offered for a flag's value; none leaves it to the shell.\n";
  // The values are cleared before the case, so a flag without an entry ends up with none instead
  // of those left by an earlier call.
  s += var + "flag_values()\n{\n    " + var + "values=''\n    case \"$1\" in\n";
  for (const auto& [word, values] : ValuedWords(contexts)) {
    s += "    " + ShellQuote(word) + ")\n";
    s += "        " + var + "values=" + ShellQuote(Join(values, " ")) + "\n        ;;\n";
  }
  s += "    esac\n}\n\n";
  s += "_" + id + "()\n{\n";
  // The context function assigns to these lists although they are local here: bash lets a called
  // function see its caller's locals, so nothing it sets for them outlives the completion.
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath='' word i value=0 valueflag=''\n";
  s += "    local " + var + "cmds " + var + "words " + var + "flags " + var + "valued\n";
  s += "    COMPREPLY=()\n";
  // The root's lists must be loaded before the driver starts, since its loop checks the first word
  // against them.
  s += "    " + var + "context ''\n";
  // The driver also closes the function opened above. Bash splits app --shell=ba into four words,
  // so COMP_CWORD is 3: --shell skips nothing because "=" follows it, and at i = 2 the test 2 + 1
  // == 3 marks --shell as the flag whose value is wanted. If the cursor is still on "=", the loop
  // stops before it and the check after the loop takes over.
  s += kBashDriver;
  // With -o default, an empty COMPREPLY makes bash fall back to file names; the driver's early
  // returns rely on this.
  s += "complete -o default -F _" + id + " " + ShellQuote(program) + "\n";
  // The 5 is the length of @VAR@ and must change with it. The loop ends because the inserted
  // prefix does not itself contain the placeholder.
  std::string::size_type at;
  while ((at = s.find("@VAR@")) != std::string::npos) s.replace(at, 5, var);
  return s;
}

namespace {

// Gives a zsh array literal with each word as its own quoted element, which the driver's
// exact-match lookup (Ie) needs; that lookup yields 0 for a word not found. No words give an empty
// array, whose count of 0 sends the driver to the shell's default completion.
std::string ZshArray(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(ShellQuote(w));
  return "(" + Join(quoted, " ") + ")";
}

}  // namespace

// Counting starts at 2 because zsh numbers words from 1 and the first is the program. Here
// --name=value stays one word, unlike in bash: for --shell=ba the part before the first "=" names
// the flag, and --shell= is handed to compadd as a prefix so that the candidates can be bare
// values.
constexpr std::string_view kZshDriver =
    R"(  local cmdpath='' word cur=${words[CURRENT]} valueflag=''
  local -i i value=0
  @VAR@context ''
  # Follow the words before the cursor: flags, and the values of those that
  # take one, are passed over; command names lead down the tree.
  for ((i = 2; i < CURRENT; i++)); do
    word=${words[i]}
    case $word in
      --)
        # Only arguments follow.
        _default
        return
        ;;
      -*=*|-)
        ;;
      -*)
        if (( ${@VAR@valued[(Ie)$word]} )); then
          if (( i + 1 == CURRENT )); then
            value=1
            valueflag=$word
          fi
          (( i += 1 ))
        fi
        ;;
      *)
        if (( ${@VAR@cmds[(Ie)$word]} )); then
          cmdpath=${cmdpath:+$cmdpath }$word
          @VAR@context "$cmdpath" || return 1
        fi
        ;;
    esac
  done
  # A flag's value: its own values where it has them, else the shell's own
  # completion.
  if (( value )); then
    @VAR@flag_values "$valueflag"
    if (( ${#@VAR@values} )); then
      compadd -- "${@VAR@values[@]}"
    else
      _default
    fi
    return
  fi
  if [[ $cur == -*=* ]]; then
    @VAR@flag_values "${cur%%=*}"
    if (( ${#@VAR@values} )); then
      compadd -P "${cur%%=*}=" -- "${@VAR@values[@]}"
    else
      _default
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    compadd -- "${@VAR@flags[@]}"
  elif (( ${#@VAR@words} )); then
    compadd -- "${@VAR@words[@]}"
  else
    _default
  fi
}

)";

std::string Zsh(const std::string& program, const std::vector<Context>& contexts) {
  const std::string id = Identifier(program);
  const std::string var = "__" + id + "_";
  std::string s;
  // This has to stay the script's first line: compinit reads the #compdef tag there to tie the
  // file to the program.
  s += "#compdef " + program + "\n";
  s += "# zsh completion for " + program + "\n";
  s += "#\n";
  s += "# Load it into the current shell with\n";
  s += "#     source <(" + program + " completion zsh)\n";
  s += "# or save it as _" + id + " in a folder of $fpath (compinit must run at start).\n\n";
  s += "# Sets, for a command path ('' for " + program + " itself), its subcommands, the\n";
  s += "# words offered where a command name may stand, its flags and those of its\n";
  s += "# flags that take a value. Fails for a path that names no command.\n";
  s += var + "context() {\n  case \"$1\" in\n";
  for (const Context& c : contexts) {
    s += "    " + ShellQuote(c.path) + ")\n";
    s += "      " + var + "cmds=" + ZshArray(c.cmds) + "\n";
    s += "      " + var + "words=" + ZshArray(Names(c.words)) + "\n";
    s += "      " + var + "flags=" + ZshArray(FlagWords(c, FlagSelection::All)) + "\n";
    s += "      " + var + "valued=" + ZshArray(FlagWords(c, FlagSelection::ValuedOnly)) + "\n";
    s += "      ;;\n";
  }
  s += "    *)\n      return 1\n      ;;\n  esac\n}\n\n";
  s += "# Sets the values offered for a flag's value; none leaves it to the shell.\n";
  s += var + "flag_values() {\n  " + var + "values=()\n  case \"$1\" in\n";
  for (const auto& [word, values] : ValuedWords(contexts)) {
    s += "    " + ShellQuote(word) + ")\n";
    s += "      " + var + "values=" + ZshArray(values) + "\n      ;;\n";
  }
  s += "  esac\n}\n\n";
  s += "_" + id + "() {\n";
  // Declared as arrays in the completion function and filled by the helper functions, which see
  // their caller's locals. The driver's first context call loads the root's lists.
  s += "  local -a " + var + "cmds " + var + "words " + var + "flags " + var + "valued " + var +
       "values\n";
  s += kZshDriver;
  // When zsh autoloads the file from $fpath, its body runs as the function itself, so the first
  // completion must be passed on to the definition just made. When the file is sourced, the names
  // differ and the function is registered with compdef instead.
  s += "if [[ \"${funcstack[1]}\" == _" + id + " ]]; then\n";
  s += "  _" + id + " \"$@\"\n";
  s += "else\n";
  s += "  compdef _" + id + " " + ShellQuote(program) + "\n";
  s += "fi\n";
  std::string::size_type at;
  while ((at = s.find("@VAR@")) != std::string::npos) s.replace(at, 5, var);
  return s;
}

}  // namespace platform::cli::completion
