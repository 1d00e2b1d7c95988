// The worker's start-up: the command line, the log's place, the exchange, then the loop.
#pragma once

#include <string>

#include "external/shared_buffer_exchange.h"

namespace app {

// The log directory: the arguments from argv[0] up to the one before the last, joined with
// one blank each, byte for byte. Needs argc >= 2.
std::string JoinLogDirectory(int argc, char** argv);

// Zeroes the channel-name field and copies `name` to its start without a terminator. A name
// of 208 bytes or more does not fit: -1, and the field stays all zero.
int FillChannelNameField(const char* name, char (&field)[kChannelNameFieldSize]);

// True when every log path made from `directory` names a file of its own: the log reads the
// directory as UTF-8, and a text that does not convert would name them all alike.
bool LogDirectoryIsUsable(const std::string& directory);

// The whole worker: 0 after the host has ended the work; 2 for a command line that cannot be
// used (said on standard error): fewer than two words or a channel name of 208 bytes or more;
// 1 when the exchange module cannot be created or the channel cannot be joined (said in the
// log). A first word that names the program itself, as a shell gives it, gets the usage line
// on standard error and the start goes on. A log directory that is not valid UTF-8 turns
// logging off (said on standard error).
int RunWorker(int argc, char** argv);

}  // namespace app
