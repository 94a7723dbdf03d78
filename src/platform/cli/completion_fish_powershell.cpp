// The fish and PowerShell scripts.
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/completion_model.h"
#include "platform/text/split.h"

namespace platform::cli::completion {

using text::Join;

// Builds the fish and PowerShell completion scripts as text, from the same contexts but in two
// shapes. The fish script declares each candidate in its own complete line, guarded by a condition
// that calls the driver's functions to work out where the cursor stands. The PowerShell script
// registers one script block that holds all contexts in a table, walks the typed words and returns
// the matching candidates itself. Both walks start at the root's context, step over the values of
// valued flags and move to a new context at each subcommand name.
constexpr std::string_view kFishDriver =
    R"(# Prints the command path that the words before the cursor lead to; fails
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
    // Each name is quoted by itself so that it becomes a separate element of a fish list, which
    // the driver searches with contains.
    std::vector<std::string> cmds, valued;
    for (const std::string& w : c.cmds) cmds.push_back(FishQuote(w));
    for (const std::string& w : FlagWords(c, FlagSelection::ValuedOnly))
      valued.push_back(FishQuote(w));
    // The x in front matches the one in the switch above it, so the root's empty path becomes
    // plain x and is still a visible pattern.
    s += "        case " + FishQuote("x" + c.path) + "\n";
    // These are global because a fish function cannot see its caller's local variables, so the
    // driver could not read them otherwise. Each successful call overwrites both lists, with an
    // empty list where the command has none.
    s += "            set -g " + fn + "cmds " + Join(cmds, " ") + "\n";
    s += "            set -g " + fn + "valued " + Join(valued, " ") + "\n";
  }
  // The catch-all must come last, since fish takes the first case that matches. Its failure makes
  // the path function fail too, and then no candidate tied to a command path is offered.
  s += "        case '*'\n            return 1\n    end\n    return 0\nend\n\n";
  s += kFishDriver;
  // Turns off file names for the program as a whole, so that command positions show only the words
  // declared below.
  s += "complete -c " + q + " -f\n";
  for (const Context& c : contexts) {
    // Quoted twice: the inner quotes keep a path such as "completion bash" one argument of the at
    // function, and the outer ones make the whole call one argument of -n, which fish runs later
    // as a command. The root passes an empty argument, equal to the empty path printed when no
    // subcommand has been typed.
    const std::string cond = " -n " + FishQuote(fn + "at " + FishQuote(c.path));
    for (const Word& w : c.words) {
      s += "complete -c " + q + cond + " -a " + FishQuote(w.name) + " -d " + FishQuote(w.usage) +
           "\n";
    }
    for (const FlagEntry& f : c.flags) {
      s += "complete -c " + q + cond;
      // A null character means the flag has no short form. Both -s and -l take names without
      // dashes, unlike the words in the valued list, which carry them because they are compared
      // with typed text.
      if (f.shorthand != '\0') s += " -s " + FishQuote(std::string(1, f.shorthand));
      s += " -l " + FishQuote(f.name);
      if (f.valued) s += " -r";
      s += " -d " + FishQuote(f.usage) + "\n";
    }
  }
  // Values need a condition of their own: after a valued flag the path function fails because skip
  // is still 1, so none of the lines above apply. For app --shell with the cursor on the next
  // word, value_of sees two words, the last being --shell, and succeeds.
  for (const auto& [word, values] : ValuedWords(contexts)) {
    std::vector<std::string> quoted;
    for (const std::string& v : values) quoted.push_back(v);
    s += "complete -c " + q + " -n " + FishQuote(fn + "value_of " + FishQuote(word)) + " -a " +
         FishQuote(Join(quoted, " ")) + "\n";
  }
  // The 4 is the length of @FN@, so the two must change together.
  std::string::size_type at;
  while ((at = s.find("@FN@")) != std::string::npos) s.replace(at, 4, fn);
  return s;
}

namespace {

// The @( ) form keeps a single word an array and turns no words into an empty one, so the tables
// have the same shape for every command.
std::string PowerShellArray(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(PowerShellQuote(w));
  return "@(" + Join(quoted, ", ") + ")";
}

}  // namespace

// Only elements that end before the cursor count as typed, which leaves out the word being
// completed. For app --shell and a space, typed has two elements, so at i = 1 the test 1 + 1 = 2
// finds the cursor at the value of --shell; a flag without listed values returns nothing.
// Comparisons with -ceq and -ccontains respect case, as does the ordinal prefix test at the end.
constexpr std::string_view kPowerShellDriver = R"(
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

std::string PowerShell(const std::string& program, const std::vector<Context>& contexts) {
  std::string s;
  s += "# powershell completion for " + program + "\n";
  s += "#\n";
  s += "# Load it into the current shell with\n";
  s += "#     " + program + " completion powershell | Out-String | Invoke-Expression\n";
  s += "# or add that line to your PowerShell profile.\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + PowerShellQuote(program) +
       " -ScriptBlock {\n";
  // A native completer receives these three arguments by position, so their order matters and not
  // their names.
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
  // The table is keyed by the flag word as typed, dashes included, because the driver looks it up
  // with the word it has just read.
  for (const auto& [word, values] : ValuedWords(contexts)) {
    s += "        " + PowerShellQuote(word) + " = " + PowerShellArray(values) + "\n";
  }
  s += "    }\n";
  // The driver closes the script block opened above. It has no placeholder to fill in, since its
  // variables live inside that block and need no prefix of the program's own.
  s += kPowerShellDriver;
  return s;
}

}  // namespace platform::cli::completion
