// The texts of the launcher scripts and the files one install writes.
#include "mewlark/agents/launcher_scripts.h"

#include "mewlark/agents/hook_command_grammar.h"

#include <fmt/format.h>

#include <initializer_list>

namespace mewlark::agents {

namespace {

// Every line gets a '\n', the last included, so a script never ends in an unfinished line. The
// list holds views only: a formatted line must outlive the call, as a named local or a temporary
// inside the same call expression does.
std::string lines_text(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Adds no surrounding quotes: the PowerShell templates put the result between apostrophes
// themselves, where a doubled one stands for one. A path with it's in it becomes it''s.
std::string doubled_apostrophes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// " a b" from the quoted arguments (empty without any).
std::string argument_tail(const std::vector<std::string>& quoted) {
  std::string out;
  for (const std::string& arg : quoted) out += " " + arg;
  return out;
}

// Applies one shell's quoting rule to each argument and keeps the order, which becomes the order
// on the launcher's command line.
std::vector<std::string> quoted_args(std::span<const std::string> args, std::string (*quote)(std::string_view)) {
  std::vector<std::string> out;
  for (const std::string& arg : args) out.push_back(quote(arg));
  return out;
}

}  // namespace

// Copies the row's arguments into owned strings, because the launcher builders take a span of
// std::string.
std::vector<std::string> row_arguments(const AiCliToolRow& row) { return {row.args.begin(), row.args.end()}; }

// Only the mewlark-ai script (the .ps1 on Windows) holds cli_path. The .cmd and the legacy files
// forward to a sibling by name, so all of them have to be installed in one directory.
std::vector<LauncherFile> generic_launcher_files(CommandStyle style, std::string_view cli_path) {
  std::vector<LauncherFile> files;
  if (style == CommandStyle::Posix) {
    files.push_back({"mewlark-ai", posix_generic_launcher(cli_path)});
    for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
      files.push_back({fmt::format("{}-ai", prefix), posix_legacy_launcher("mewlark-ai")});
    }
    return files;
  }
  files.push_back({"mewlark-ai.ps1", generic_powershell_launcher(cli_path)});
  files.push_back({"mewlark-ai.cmd", generic_cmd_launcher()});
  for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
    files.push_back({fmt::format("{}-ai.ps1", prefix), legacy_generic_powershell_launcher()});
    files.push_back({fmt::format("{}-ai.cmd", prefix), legacy_generic_cmd_launcher()});
  }
  return files;
}

// One row yields one file plus one per legacy prefix for Posix, and twice that otherwise, as each
// name gets a .ps1 and a .cmd. With two prefixes that is 3 or 6 files.
std::vector<LauncherFile> row_launcher_files(CommandStyle style, std::string_view cli_path, const AiCliToolRow& row,
                                             std::string_view exe) {
  const std::vector<std::string> args = row_arguments(row);
  std::vector<LauncherFile> files;
  if (style == CommandStyle::Posix) {
    // Used both as the file name and as the target of the legacy scripts, so the two can't drift
    // apart.
    const std::string own = fmt::format("mewlark-{}", row.alias);
    files.push_back({own, posix_launcher(cli_path, row.agent, exe, args)});
    for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
      files.push_back({fmt::format("{}-{}", prefix, row.alias), posix_legacy_launcher(own)});
    }
    return files;
  }
  files.push_back({fmt::format("mewlark-{}.ps1", row.alias), powershell_launcher(cli_path, row.agent, exe, args)});
  // Unlike the generic .cmd, this one calls the CLI directly and doesn't go through the .ps1
  // beside it.
  files.push_back({fmt::format("mewlark-{}.cmd", row.alias), cmd_launcher(cli_path, row.agent, exe, args)});
  for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
    files.push_back({fmt::format("{}-{}.ps1", prefix, row.alias), legacy_powershell_launcher(row.alias)});
    files.push_back({fmt::format("{}-{}.cmd", prefix, row.alias), legacy_cmd_launcher(row.alias)});
  }
  return files;
}

std::string powershell_single_quote(std::string_view text) { return quote_doubling(text, '\''); }

std::vector<std::string> powershell_single_quote_all(std::span<const std::string> texts) {
  return quoted_args(texts, powershell_single_quote);
}

std::string cmd_double_quote(std::string_view text) { return quote_doubling(text, '"'); }

std::vector<std::string> cmd_double_quote_all(std::span<const std::string> texts) {
  return quoted_args(texts, cmd_double_quote);
}

std::string generic_powershell_launcher(std::string_view cli_path) {
  // fmt fills only the {}; $Agent, $Command and @Rest stay in the script for PowerShell to expand
  // at run time.
  const std::string call = fmt::format("& '{}' --agent $Agent -- $Command @Rest", doubled_apostrophes(cli_path));
  // PowerShell accepts a param block only ahead of other statements, so the preference line has to
  // follow it. The closing exit hands the CLI's exit code to the caller.
  return lines_text({"param(", "  [Parameter(Mandatory=$true, Position=0)] [string] $Agent,",
                     "  [Parameter(Mandatory=$true, Position=1)] [string] $Command,",
                     "  [Parameter(ValueFromRemainingArguments=$true)] [string[]] $Rest", ")",
                     "$ErrorActionPreference = 'Stop'", call, "exit $LASTEXITCODE"});
}

std::string generic_cmd_launcher() {
  // %~dp0 expands to the script's own directory with a trailing backslash, hence no separator
  // before the file name.
  return lines_text({"@echo off", "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0mewlark-ai.ps1\" %*",
                     "exit /b %ERRORLEVEL%"});
}

// The alias "ai" makes the per-row forwarder point at mewlark-ai.ps1, the name
// generic_launcher_files writes.
std::string legacy_generic_powershell_launcher() { return legacy_powershell_launcher("ai"); }
std::string legacy_generic_cmd_launcher() { return legacy_cmd_launcher("ai"); }

std::string powershell_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                                std::span<const std::string> args) {
  // argument_tail puts a space before each argument, so a row without arguments leaves no gap: the
  // fixed ones come first, then @args with whatever the user typed.
  const std::string call =
      fmt::format("& '{}' --agent {} -- {}{} @args", doubled_apostrophes(cli_path), powershell_single_quote(agent),
                  powershell_single_quote(exe), argument_tail(powershell_single_quote_all(args)));
  return lines_text({"$ErrorActionPreference = 'Stop'", call, "exit $LASTEXITCODE"});
}

std::string cmd_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                         std::span<const std::string> args) {
  const std::string call = fmt::format("\"{}\" --agent {} -- {}{} %*", cli_path, cmd_double_quote(agent),
                                       cmd_double_quote(exe), argument_tail(cmd_double_quote_all(args)));
  return lines_text({"@echo off", call, "exit /b %ERRORLEVEL%"});
}

std::string legacy_powershell_launcher(std::string_view alias) {
  const std::string call = fmt::format("& \"$PSScriptRoot\\mewlark-{}.ps1\" @args", alias);
  return lines_text({"$ErrorActionPreference = 'Stop'", call, "exit $LASTEXITCODE"});
}

std::string legacy_cmd_launcher(std::string_view alias) {
  // Without call, cmd would not return here after the other batch file, and the exit line would
  // never run.
  const std::string call = fmt::format("call \"%~dp0mewlark-{}.cmd\" %*", alias);
  return lines_text({"@echo off", call, "exit /b %ERRORLEVEL%"});
}

std::string posix_generic_launcher(std::string_view cli_path) {
  // exec replaces the shell, so the CLI's exit status becomes the launcher's without an exit line.
  // The quoted "$@" keeps arguments with spaces whole.
  const std::string call = fmt::format("exec {} --agent \"$agent\" -- \"$command\" \"$@\"", quote_posix(cli_path));
  // The count is checked before shift 2 removes the agent and the command. For "x y z", agent is
  // x, command is y and "$@" is left with z; with fewer than two arguments it prints the usage to
  // stderr and exits with 64.
  return lines_text({"#!/bin/sh", "if [ \"$#\" -lt 2 ]; then",
                     "  echo 'usage: mewlark-ai <agent> <command> [args...]' >&2", "  exit 64", "fi", "agent=$1",
                     "command=$2", "shift 2", call});
}

std::string posix_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                           std::span<const std::string> args) {
  const std::string call = fmt::format("exec {} --agent {} -- {}{} \"$@\"", quote_posix(cli_path), quote_posix(agent),
                                       quote_posix(exe), argument_tail(quoted_args(args, quote_posix)));
  return lines_text({"#!/bin/sh", call});
}

std::string posix_legacy_launcher(std::string_view target_name) {
  // The quotes inside $( ) nest independently of the outer pair, so a directory with spaces works.
  // target_name goes in unescaped and must be a plain file name.
  return lines_text({"#!/bin/sh", fmt::format("exec \"$(dirname \"$0\")/{}\" \"$@\"", target_name)});
}

// Gives bare file names, without a directory. Each retired name yields two for Posix and four
// otherwise.
std::vector<std::string> retired_launcher_names(CommandStyle style) {
  std::vector<std::string> names;
  for (std::string_view name : RETIRED_LAUNCHERS) {
    // Only the first legacy prefix is combined with retired names, so LEGACY_LAUNCHER_PREFIXES
    // must not be empty and its order matters here.
    for (std::string_view prefix : {std::string_view("mewlark"), LEGACY_LAUNCHER_PREFIXES[0]}) {
      if (style == CommandStyle::Posix) {
        names.push_back(fmt::format("{}-{}", prefix, name));
        continue;
      }
      for (std::string_view extension : {"ps1", "cmd"}) names.push_back(fmt::format("{}-{}.{}", prefix, name, extension));
    }
  }
  return names;
}

}  // namespace mewlark::agents
