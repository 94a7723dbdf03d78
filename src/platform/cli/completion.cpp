#include "platform/cli/completion.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/split.h"

namespace platform::cli {

using text::Join;
namespace {

struct FlagEntry {
  std::string name;
  char shorthand = '\0';
  bool valued = false;
  std::string usage;
  std::vector<std::string> values;  // offered as the flag's value; empty: file names
};

struct Word {
  std::string name;
  std::string usage;
};

// What the scripts know of one command: where it sits, the commands below
// it, the words offered where a command name may stand, and its flags.
struct Context {
  std::string path;               // "" for the root, "completion bash" below it
  std::vector<std::string> cmds;  // names that lead further down
  std::vector<Word> words;        // offered in command position
  std::vector<FlagEntry> flags;   // sorted by name
};

std::vector<Word> OfferedChildren(const Command& command) {
  std::vector<Word> words;
  for (const Command* child : command.Commands()) {
    if (child->Available()) words.push_back({child->Name(), child->Short()});
  }
  std::sort(words.begin(), words.end(),
            [](const Word& a, const Word& b) { return a.name < b.name; });
  return words;
}

void AddFlags(std::vector<FlagEntry>& into, const FlagSet& set) {
  for (const auto& flag : set.All()) {
    const bool known = std::any_of(into.begin(), into.end(),
                                   [&](const FlagEntry& e) { return e.name == flag->Name(); });
    if (!known) {
      into.push_back({flag->Name(), flag->Shorthand(), flag->Type() != FlagType::Bool,
                      flag->Usage(), flag->Completions()});
    }
  }
}

void Collect(Command& command, const std::string& path, std::vector<Context>& contexts) {
  command.LookupFlag("help");  // makes sure the parser's `help` flag is defined
  Context context;
  context.path = path;
  context.words = OfferedChildren(command);
  for (const Word& word : context.words) context.cmds.push_back(word.name);
  // The parser's `help` command takes the name of a command of the root.
  if (command.Name() == "help" && command.Parent() != nullptr &&
      command.Parent()->Parent() == nullptr && command.Commands().empty()) {
    context.words = OfferedChildren(*command.Parent());
  }
  AddFlags(context.flags, command.Flags());
  for (Command* level = &command; level != nullptr; level = level->Parent()) {
    AddFlags(context.flags, level->PersistentFlags());
  }
  std::sort(context.flags.begin(), context.flags.end(),
            [](const FlagEntry& a, const FlagEntry& b) { return a.name < b.name; });
  contexts.push_back(std::move(context));
  for (Command* child : command.Commands()) {
    if (child->Available())
      Collect(*child, path.empty() ? child->Name() : path + " " + child->Name(), contexts);
  }
}

// Which flags a word list holds: all of them, or only those that take a
// value (after which the next word is the value, not a command).
enum class FlagSelection { All, ValuedOnly };

std::vector<std::string> FlagWords(const Context& context, FlagSelection selection) {
  std::vector<std::string> words;
  for (const FlagEntry& flag : context.flags) {
    if (selection == FlagSelection::ValuedOnly && !flag.valued) continue;
    words.push_back("--" + flag.name);
    if (flag.shorthand != '\0') words.push_back(std::string("-") + flag.shorthand);
  }
  return words;
}

// Every flag word (--name, -x) that has values of its own, with them. A
// name means the same flag wherever it is accepted, so one table serves
// every command.
std::vector<std::pair<std::string, std::vector<std::string>>> ValuedWords(
    const std::vector<Context>& contexts) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto add = [&](std::string word, const std::vector<std::string>& values) {
    for (const auto& known : out) {
      if (known.first == word) return;
    }
    out.emplace_back(std::move(word), values);
  };
  for (const Context& c : contexts) {
    for (const FlagEntry& f : c.flags) {
      if (f.values.empty()) continue;
      add("--" + f.name, f.values);
      if (f.shorthand != '\0') add(std::string("-") + f.shorthand, f.values);
    }
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Word>& words) {
  std::vector<std::string> names;
  for (const Word& word : words) names.push_back(word.name);
  return names;
}

// 'text' for POSIX shells.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// 'text' for fish, where \ and ' are escaped inside single quotes.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// 'text' for PowerShell, where ' is doubled inside single quotes.
std::string PowerShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A name usable inside shell function names.
std::string Identifier(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

std::string Bash(const std::string& program, const std::vector<Context>& contexts) {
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
    s += "        " + var + "cmds=" + ShellQuote(Join(c.cmds, " ")) + "\n";
    s += "        " + var + "words=" + ShellQuote(Join(Names(c.words), " ")) + "\n";
    s += "        " + var + "flags=" + ShellQuote(Join(FlagWords(c, FlagSelection::All), " ")) +
         "\n";
    s += "        " + var +
         "valued=" + ShellQuote(Join(FlagWords(c, FlagSelection::ValuedOnly), " ")) + "\n";
    s += "        ;;\n";
  }
  s += "    *)\n        return 1\n        ;;\n    esac\n}\n\n";
  s += "# Sets the values offered for a flag's value; none leaves it to the shell.\n";
  s += var + "flag_values()\n{\n    " + var + "values=''\n    case \"$1\" in\n";
  for (const auto& [word, values] : ValuedWords(contexts)) {
    s += "    " + ShellQuote(word) + ")\n";
    s += "        " + var + "values=" + ShellQuote(Join(values, " ")) + "\n        ;;\n";
  }
  s += "    esac\n}\n\n";
  s += "_" + id + "()\n{\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath='' word i value=0 valueflag=''\n";
  s += "    local " + var + "cmds " + var + "words " + var + "flags " + var + "valued\n";
  s += "    COMPREPLY=()\n";
  s += "    " + var + "context ''\n";
  s += R"(    # Follow the words before the cursor: flags, and the values of those that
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
  s += "complete -o default -F _" + id + " " + ShellQuote(program) + "\n";
  std::string::size_type at;
  while ((at = s.find("@VAR@")) != std::string::npos) s.replace(at, 5, var);
  return s;
}

std::string ZshArray(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(ShellQuote(w));
  return "(" + Join(quoted, " ") + ")";
}

std::string Zsh(const std::string& program, const std::vector<Context>& contexts) {
  const std::string id = Identifier(program);
  const std::string var = "__" + id + "_";
  std::string s;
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
  s += "  local -a " + var + "cmds " + var + "words " + var + "flags " + var + "valued " + var +
       "values\n";
  s += R"(  local cmdpath='' word cur=${words[CURRENT]} valueflag=''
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
  s += "if [[ \"${funcstack[1]}\" == _" + id + " ]]; then\n";
  s += "  _" + id + " \"$@\"\n";
  s += "else\n";
  s += "  compdef _" + id + " " + ShellQuote(program) + "\n";
  s += "fi\n";
  std::string::size_type at;
  while ((at = s.find("@VAR@")) != std::string::npos) s.replace(at, 5, var);
  return s;
}

std::string Fish(const std::string& program, const std::vector<Context>& contexts) {
  const std::string id = Identifier(program);
  const std::string fn = "__" + id + "_";
  const std::string q = FishQuote(program);
  std::string s;
  s += "# fish completion for " + program + "\n";
  s += "#\n";
  s += "# Load it into the current shell with\n";
  s += "#     " + program + " completion fish | source\n";
  s += "# or save it as ~/.config/fish/completions/" + program + ".fish\n\n";
  s += "# Sets, for a command path ('' for " + program + " itself), its subcommands and\n";
  s += "# those of its flags that take a value. Fails for a path that names no command.\n";
  s += "function " + fn + "context --argument-names cmdpath\n";
  s += "    switch \"x$cmdpath\"\n";
  for (const Context& c : contexts) {
    std::vector<std::string> cmds, valued;
    for (const std::string& w : c.cmds) cmds.push_back(FishQuote(w));
    for (const std::string& w : FlagWords(c, FlagSelection::ValuedOnly))
      valued.push_back(FishQuote(w));
    s += "        case " + FishQuote("x" + c.path) + "\n";
    s += "            set -g " + fn + "cmds " + Join(cmds, " ") + "\n";
    s += "            set -g " + fn + "valued " + Join(valued, " ") + "\n";
  }
  s += "        case '*'\n            return 1\n    end\n    return 0\nend\n\n";
  s += R"(# Prints the command path that the words before the cursor lead to; fails
# when the cursor stands at the value of a flag or after "--".
function @FN@path
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath ''
    set -l skip 0
    @FN@context ''
    for word in $words
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch "x$word"
            case x--
                return 1
            case 'x-*=*' x-
            case 'x-*'
                if contains -- $word $@FN@valued
                    set skip 1
                end
            case '*'
                if contains -- $word $@FN@cmds
                    if test -n "$cmdpath"
                        set cmdpath "$cmdpath $word"
                    else
                        set cmdpath $word
                    end
                    @FN@context $cmdpath; or return 1
                end
        end
    end
    test $skip -eq 0; or return 1
    echo $cmdpath
end

function @FN@at --argument-names want
    set -l cmdpath (@FN@path); or return 1
    test "$cmdpath" = "$want"
end

# Succeeds when the cursor stands at the value of the flag named.
function @FN@value_of --argument-names flag
    set -l words (commandline -opc)
    test (count $words) -ge 2; and test "$words[-1]" = "$flag"
end

)";
  s += "complete -c " + q + " -f\n";
  for (const Context& c : contexts) {
    const std::string cond = " -n " + FishQuote(fn + "at " + FishQuote(c.path));
    for (const Word& w : c.words) {
      s += "complete -c " + q + cond + " -a " + FishQuote(w.name) + " -d " + FishQuote(w.usage) +
           "\n";
    }
    for (const FlagEntry& f : c.flags) {
      s += "complete -c " + q + cond;
      if (f.shorthand != '\0') s += " -s " + FishQuote(std::string(1, f.shorthand));
      s += " -l " + FishQuote(f.name);
      if (f.valued) s += " -r";
      s += " -d " + FishQuote(f.usage) + "\n";
    }
  }
  for (const auto& [word, values] : ValuedWords(contexts)) {
    std::vector<std::string> quoted;
    for (const std::string& v : values) quoted.push_back(v);
    s += "complete -c " + q + " -n " + FishQuote(fn + "value_of " + FishQuote(word)) + " -a " +
         FishQuote(Join(quoted, " ")) + "\n";
  }
  std::string::size_type at;
  while ((at = s.find("@FN@")) != std::string::npos) s.replace(at, 4, fn);
  return s;
}

std::string PowerShellArray(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(PowerShellQuote(w));
  return "@(" + Join(quoted, ", ") + ")";
}

std::string PowerShell(const std::string& program, const std::vector<Context>& contexts) {
  std::string s;
  s += "# powershell completion for " + program + "\n";
  s += "#\n";
  s += "# Load it into the current shell with\n";
  s += "#     " + program + " completion powershell | Out-String | Invoke-Expression\n";
  s += "# or add that line to your PowerShell profile.\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + PowerShellQuote(program) +
       " -ScriptBlock {\n";
  s += "    param($WordToComplete, $CommandAst, $CursorPosition)\n\n";
  s += "    # Per command path ('' for " + program + " itself): its subcommands, the words\n";
  s += "    # offered where a command name may stand, its flags and those that take a value.\n";
  s += "    $contexts = @{\n";
  for (const Context& c : contexts) {
    s += "        " + PowerShellQuote(c.path) + " = @{\n";
    s += "            Cmds = " + PowerShellArray(c.cmds) + "\n";
    s += "            Words = " + PowerShellArray(Names(c.words)) + "\n";
    s += "            Flags = " + PowerShellArray(FlagWords(c, FlagSelection::All)) + "\n";
    s += "            Valued = " + PowerShellArray(FlagWords(c, FlagSelection::ValuedOnly)) + "\n";
    s += "        }\n";
  }
  s += "    }\n";
  s += "    # The values offered for a flag's value, where it has a fixed set.\n";
  s += "    $values = @{\n";
  for (const auto& [word, values] : ValuedWords(contexts)) {
    s += "        " + PowerShellQuote(word) + " = " + PowerShellArray(values) + "\n";
  }
  s += "    }\n";
  s += R"(
    # Follow the words before the cursor: flags, and the values of those that
    # take one, are passed over; command names lead down the tree.
    $typed = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $cmdpath = ''
    $context = $contexts['']
    $candidates = $null
    for ($i = 1; $i -lt $typed.Count; $i++) {
        $word = [string]$typed[$i]
        if ($word -ceq '--') { return }
        if ($word -ceq '-' -or ($word.StartsWith('-') -and $word.Contains('='))) { continue }
        if ($word.StartsWith('-')) {
            if ($context.Valued -ccontains $word) {
                # The cursor stands at this flag's value.
                if ($i + 1 -eq $typed.Count) {
                    if (-not $values.ContainsKey($word)) { return }
                    $candidates = $values[$word]
                    break
                }
                $i++
            }
            continue
        }
        if ($context.Cmds -ccontains $word) {
            $cmdpath = if ($cmdpath) { "$cmdpath $word" } else { $word }
            $context = $contexts[$cmdpath]
            if (-not $context) { return }
        }
    }
    $prefix = [string]$WordToComplete
    if ($null -eq $candidates) {
        $candidates = if ($prefix.StartsWith('-')) { $context.Flags } else { $context.Words }
    }
    foreach ($candidate in $candidates) {
        if ($candidate.StartsWith($prefix, [System.StringComparison]::Ordinal)) {
            [System.Management.Automation.CompletionResult]::new($candidate, $candidate, 'ParameterValue', $candidate)
        }
    }
}
)";
  return s;
}

}  // namespace

Result<std::string> CompletionScript(Command& command, std::string_view shell) {
  Command& root = command.Root();
  std::vector<Context> contexts;
  Collect(root, "", contexts);
  const std::string program = root.Name();
  if (shell == "bash") return Bash(program, contexts);
  if (shell == "zsh") return Zsh(program, contexts);
  if (shell == "fish") return Fish(program, contexts);
  if (shell == "powershell") return PowerShell(program, contexts);
  return Fail("no completion script for the shell " + std::string(shell));
}

}  // namespace platform::cli
