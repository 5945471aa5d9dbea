// Keeping the apt output parser level with the RAW stream. The parser runs on
// the Tk thread; a long backlog is read in time slices so the window stays
// responsive, and a worker that is about to report the end of a command
// first waits until the window has taken in every line the command wrote.
#pragma once

#include <chrono>
#include <optional>

namespace qvt {

class SystemUpdateParser;
class SystemUpdater;

// Reads blocks of new RAW lines until one comes short (true: nothing was left
// unread) or `budget` is spent (false). Tk thread.
bool parse_pending_output(SystemUpdateParser& parser, std::chrono::steady_clock::duration budget);

// Blocks a worker until the updater's parser has read every RAW line written
// so far and the reports it posted to the Tk thread have run, so whatever the
// worker reports next comes after the last figures. Does nothing without a
// window; on the Tk thread it parses at once. A window that does not answer
// within a minute is logged and not waited for. With `ended_command`, the exit
// code of the command whose output that was, the parser is then told that
// it ended (SystemUpdateParser::command_ended), on the Tk thread.
void wait_for_parser(SystemUpdater& updater, std::optional<int> ended_command = std::nullopt);

}  // namespace qvt
