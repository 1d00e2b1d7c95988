/*
 * Spawns the host with its standard input, output and error on three pipes, and stamps the moment
 * each output frame's last byte is read. The calling thread drains the output while one thread
 * feeds the input and another collects the error text, so that no pipe fills up and stalls the
 * child. The pan frames are made by ffmpeg and loaded into memory beforehand, so feeding them
 * costs no decoding or disk reads during a timed run.
 */
#include "bench/host_runs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "exchange/frame_layout.h"
#include "testing/files.h"

extern char** environ;

namespace bench {

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

PanFrames::PanFrames(const std::string& folder, int width, int height)
    : width_(width), height_(height) {
  // For 1280x720 the picture becomes 1408x1408 and the crop's left edge swings between 0 and 40,
  // inside the spare 128 columns. The height must not exceed the scaled side, or ffmpeg fails.
  std::string command = "ffmpeg -v error -y -loop 1 -i '" + std::string(BLUR_TEST_PICTURES_DIR) +
                        "/astronaut.png' -frames:v " + std::to_string(kPanFrames) +
                        " -vf \"scale=" + std::to_string(width * 11 / 10) + ":" +
                        std::to_string(width * 11 / 10) + ",crop=" + std::to_string(width) + ":" +
                        std::to_string(height) +
                        ":'20+20*sin(n/5)':20\" -pix_fmt yuv420p -f image2 -c:v rawvideo '" +
                        folder + "/frame%03d.yuv'";
  if (system(command.c_str()) != 0) return;
  for (int i = 0; i < kPanFrames; ++i) {
    char name[32];
    // ffmpeg numbers its images from 1, so index 0 reads frame001.yuv.
    std::snprintf(name, sizeof(name), "/frame%03d.yuv", i + 1);
    std::vector<uint8_t> frame = test_support::ReadWholeFileBytes(folder + name);
    // Stopping here leaves fewer than kPanFrames frames, which is how ok() learns of the failure.
    if (frame.size() != exchange::I420FrameBytes(width, height)) return;
    frames_.push_back(std::move(frame));
  }
}

std::string PanFrames::Header() const {
  return "YUV4MPEG2 W" + std::to_string(width_) + " H" + std::to_string(height_) +
         " F30:1 Ip A1:1 C420jpeg\n";
}

// A write to a pipe may take only part of the data, hence the loop. The caller must ignore SIGPIPE
// to get false when the reader has gone; otherwise the signal ends the process.
bool WriteAll(int descriptor, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t wrote = write(descriptor, at, size);
    if (wrote <= 0) return false;
    at += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

HostRun RunHost(const HostCall& call, const std::function<void(int descriptor)>& feed) {
  HostRun run;
  int in[2], out[2], errors[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(errors) != 0) {
    run.error = "no pipes";
    return run;
  }
  if (call.wholeFramePipes) {
    fcntl(in[1], F_SETPIPE_SZ, 8 << 20);
    fcntl(out[0], F_SETPIPE_SZ, 8 << 20);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  // The child must not keep in[1]: holding the write end of its own input, it would never see the
  // end of it.
  for (int descriptor : {in[0], in[1], out[0], out[1], errors[0], errors[1]}) {
    posix_spawn_file_actions_addclose(&actions, descriptor);
  }
  std::vector<std::string> arguments = {call.host,   "-q",        "--blur", "--worker",
                                        call.worker, "--log-dir", call.logs};
  arguments.insert(arguments.end(), call.options.begin(), call.options.end());
  arguments.push_back(call.input);
  arguments.push_back("-");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies go too, or the reads of out[0] and errors[0] would never reach end of
  // file.
  close(in[0]);
  close(out[1]);
  close(errors[1]);
  if (spawned != 0) {
    run.error = "cannot start " + call.host;
    close(in[1]);
    close(out[0]);
    close(errors[0]);
    return run;
  }
  std::thread writer([&] {
    feed(in[1]);
    close(in[1]);
  });
  std::string summary;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t count;
    while ((count = read(errors[0], buffer, sizeof(buffer))) > 0) summary.append(buffer, count);
  });
  // The header line, then "FRAME\n" and the frame's bytes each.
  std::vector<char> chunk(1 << 20);
  // Bytes received but not yet counted as a frame, since reads split frames anywhere. At 1280x720
  // a frame takes 1382400 + 6 bytes, more than one chunk.
  uint64_t pending = 0;
  bool header = true;
  ssize_t count;
  while ((count = read(out[0], chunk.data(), chunk.size())) > 0) {
    size_t at = 0;
    if (header) {
      char* end = static_cast<char*>(std::memchr(chunk.data(), '\n', count));
      if (end == nullptr) continue;
      at = end - chunk.data() + 1;
      header = false;
    }
    pending += count - at;
    while (pending >= call.frameBytes + 6) {
      pending -= call.frameBytes + 6;
      run.left.push_back(Clock::now());
    }
  }
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // `summary` belongs to the reader thread until this join.
  reader.join();
  close(errors[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = call.host + " failed: " + summary;
  }
  size_t median = summary.find("round trip median ");
  // 18 is the length of the searched text; a printed 8250 becomes 8.25 ms.
  if (median != std::string::npos) run.ownMedian = std::atof(summary.c_str() + median + 18) / 1000;
  return run;
}

}  // namespace bench
