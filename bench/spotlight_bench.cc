// The file search's walk against find(1): both look through the same
// generated tree of 100 000 files for a name that matches nothing, so each
// visits every entry. The walk also reads the text of the small text files
// it passes (two fifths of them here), which find -iname does not; the
// one-reader row reads them on the walk's thread alone, the names-only row
// shows the walk without that reading.
//
//   spotlight_bench [--files N] [--reps R]
//
// Prints figures only; the exit status says nothing about speed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/spotlight.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A home-like tree: 20 folders of 10 folders, files spread over them, a
// fifth of the names text files with a short text.
void make_tree(const std::string& root, int files) {
  static const char* ext[] = {".jpg", ".txt", ".pdf", ".md", ".odt"};
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/dir" + std::to_string(i % 20) + "/sub" +
                            std::to_string((i / 20) % 10);
    if (i < 200) std::filesystem::create_directories(dir);
    const char* e = ext[i % 5];
    std::ofstream out(dir + "/File Name " + std::to_string(i) + e);
    if (e[1] == 't' || e[1] == 'm') out << "Some notes about item " << i << ", nothing more.\n";
  }
}

// Wall time of one find over the tree, its output thrown away.
double time_find(const std::string& root, const std::string& pattern) {
  std::vector<std::string> args{"find", root, "-iname", pattern};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "spotlight_bench: cannot run find\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/kivojs-spotlight-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  make_tree(root, files);

  const std::string query = "zq-nothing-xj";
  kivo::WalkLimits full;
  kivo::WalkLimits names = full;
  names.max_text_bytes = 0;
  kivo::WalkLimits one_reader = full;
  one_reader.text_readers = 1;
  time_find(root, "*" + query + "*");  // the tree into the page cache
  std::vector<double> walk, walk_one, walk_names, find;
  size_t entries = 0;
  bool stopped = false;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    const kivo::WalkResult w = kivo::spotlight_walk(root, query, full);
    walk.push_back(ms_since(t0));
    entries = w.entries;
    stopped = stopped || w.stopped_early || !w.paths.empty();
    t0 = Clock::now();
    kivo::spotlight_walk(root, query, one_reader);
    walk_one.push_back(ms_since(t0));
    t0 = Clock::now();
    kivo::spotlight_walk(root, query, names);
    walk_names.push_back(ms_since(t0));
    find.push_back(time_find(root, "*" + query + "*"));
  }
  std::printf("tree: %d files, %zu entries visited by the walk%s\n", files, entries,
              stopped ? " (STOPPED EARLY OR FOUND SOMETHING)" : "");
  std::printf("median of %d runs, ms\n", reps);
  std::printf("%-32s %10.1f\n", "walk (names and text)", median(walk));
  std::printf("%-32s %10.1f\n", "walk (names and text, 1 reader)", median(walk_one));
  std::printf("%-32s %10.1f\n", "walk (names only)", median(walk_names));
  std::printf("%-32s %10.1f\n", "find -iname", median(find));
  std::printf("walk / find: %.2fx (names only %.2fx)\n", median(walk) / median(find),
              median(walk_names) / median(find));
  std::filesystem::remove_all(root);
  return stopped ? 1 : 0;
}
