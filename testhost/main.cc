// tarvo-testhost: a small host for the task-driver plugin.
//
//   tarvo-testhost demo --plugin <binary> [--task <json> | --task-name N]
//                       [--template T] [--plugin-config <json>] [--mtls]
//                       [--stats N] [--stop-timeout S] [--lxc-path DIR]
//                       [--exec "CMD ARGS"] [--signal NAME] [--keep] [--verbose]
//
// Without --task the task is a busybox task named by --task-name. --exec
// takes the command's words separated by spaces ("" for none; the default
// is "hostname", which prints the container's name).
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/demo.h"

namespace {

void Usage() {
  std::cerr << "usage: tarvo-testhost demo --plugin <binary> [--task <json> | --task-name N]\n"
               "           [--template T] [--plugin-config <json>] [--mtls] [--stats N]\n"
               "           [--stop-timeout S] [--lxc-path DIR] [--exec \"CMD ARGS\"]\n"
               "           [--signal NAME] [--keep] [--verbose]\n";
}

bool ParseCount(const std::string& text, int* out) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *out = std::stoi(text);
  return true;
}

// The words of text, split at spaces.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "demo") {
    Usage();
    return 2;
  }
  testhost::DemoOptions opts;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--plugin" && value(&opts.plugin)) {
    } else if (arg == "--task" && value(&opts.task_file)) {
    } else if (arg == "--task-name" && value(&opts.task_name)) {
    } else if (arg == "--template" && value(&opts.template_name)) {
    } else if (arg == "--lxc-path" && value(&opts.lxc_path)) {
    } else if (arg == "--plugin-config" && value(&opts.plugin_config_file)) {
    } else if (arg == "--stats" && value(&v) && ParseCount(v, &opts.stats_samples)) {
    } else if (arg == "--stop-timeout" && value(&v) && ParseCount(v, &opts.stop_timeout_seconds)) {
    } else if (arg == "--exec" && value(&v)) {
      opts.exec_command = Words(v);
    } else if (arg == "--signal" && value(&opts.signal)) {
    } else if (arg == "--mtls") {
      opts.mtls = true;
    } else if (arg == "--keep") {
      opts.keep = true;
    } else if (arg == "--verbose") {
      opts.verbose = true;
    } else {
      std::cerr << "tarvo-testhost: bad argument " << arg << "\n";
      Usage();
      return 2;
    }
  }
  if (opts.plugin.empty() || opts.task_name.empty()) {
    Usage();
    return 2;
  }
  return testhost::RunDemo(opts, std::cout);
}
