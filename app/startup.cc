#include "app/startup.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/convert_to_wide.h"
#include "log/log_file.h"
#include "platform/platform.h"
#include "processing/process_module.h"

namespace app {

std::string JoinLogDirectory(int argc, char** argv) {
  std::string directory;
  for (int i = 0; i + 1 < argc; ++i) {
    directory += argv[i];
    directory += ' ';
  }
  if (!directory.empty()) directory.pop_back();
  return directory;
}

int FillChannelNameField(const char* name, char (&field)[kChannelNameFieldSize]) {
  std::memset(field, 0, sizeof(field));
  const size_t length = strnlen(name, kChannelNameFieldSize);
  if (length >= kChannelNameFieldSize) return -1;
  std::memcpy(field, name, length);
  return 0;
}

bool LogDirectoryIsUsable(const std::string& directory) {
  static const char kFailure[] = "bad conversion";
  return logging::ConvertToWide(directory, "utf-8") != L"bad conversion" || directory == kFailure;
}

namespace {

// Said when the command line cannot be one a host gives: started from a shell, the program's own
// name takes the place of the log directory.
constexpr char kUsage[] =
    "usage: blur-worker takes the command line LOG_DIRECTORY CHANNEL_NAME, and the log directory "
    "begins at the first word the program receives, which a shell makes the program's own name: "
    "start it from a host such as blur-host, or from bash with "
    "exec -a LOG_DIRECTORY blur-worker CHANNEL_NAME\n";

}  // namespace

int RunWorker(int argcAsDelivered, char** argvAsDelivered) {
  // The same arguments as UTF-8 on every system (on Windows, from the wide command line).
  std::vector<std::string> arguments = platform::Utf8Arguments(argcAsDelivered, argvAsDelivered);
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
  const int argc = static_cast<int>(argumentPointers.size());
  char** argv = argumentPointers.data();

  platform::IgnoreFileSizeLimitSignal();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A shell start (`blur-worker --help` too) is said once and then goes on as any start does:
  // every channel name is a host's to choose, and the exit code stays what the join makes it.
  if (platform::NamesThisProgram(argv[0])) std::fputs(kUsage, stderr);
  const char* channelName = argv[argc - 1];
  char channelField[kChannelNameFieldSize];
  if (FillChannelNameField(channelName, channelField) != 0) {
    std::fprintf(stderr, "blur-worker: the channel name is longer than %zu bytes\n",
                 kChannelNameFieldSize - 1);
    return 2;
  }
  std::string directory = JoinLogDirectory(argc, argv);
  logging::LogFile& log = logging::LogFile::Instance();
  // Video goes on without a log: its paths would all read alike and rotation would delete it.
  if (!LogDirectoryIsUsable(directory)) {
    log.TurnOff("the log directory is not valid UTF-8");
  }
  log.processId = platform::CurrentProcessId();
  log.directory = std::move(directory);

  // Lives until the process ends; the exchange may call it from its threads up to the end.
  static processing::ProcessModule* module = new processing::ProcessModule();

  if (SharedBufferExchangeApi::CreateModule(module->exchange) != 0) {
    // Nothing could ever end the loop without an exchange.
    logging::LogFixed(" CreateModule failed, the worker ends.");
    log.Close();
    return 1;
  }
  module->exchange->Connect(channelField, kConnectAsWorker, module);
  module->Run();
  const bool joined = !module->channelNotJoined;
  if (!joined) {
    // The exchange has logged why; a worker that never worked must not look as if it had.
    logging::LogFixed(" The channel could not be joined, the worker ends.");
  }
  // Lines the libraries' threads still deliver from here on are dropped.
  log.Close();
  return joined ? 0 : 1;
}

}  // namespace app
