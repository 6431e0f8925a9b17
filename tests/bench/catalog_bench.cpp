// What the application catalog costs with a large tree of entries, as a Wine prefix or a game
// launcher leaves one: 300 folders and 3,500 entries in the user's applications folder. The first
// read names the first window; after that, an installer writes one entry into one folder, and the
// next look at the catalog takes it in.
//
//   build/tests/bench/catalog_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/linux/app_catalog.h"

namespace kestrova::os {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 300;
constexpr int kEntries = 3500;

fs::path tree_root;

fs::path applications() { return tree_root / "home/applications"; }

// The folder of entry `i`: wine/Programs/Vendor N, with one folder of its own above them all.
fs::path folder_of(int i) {
  return applications() / "wine/Programs" / ("Vendor " + std::to_string(i % (kFolders - 2)));
}

std::string entry(int i, std::string_view name) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
         "\nComment=Installed by the benchmark\nExec=true\nStartupWMClass=app" + std::to_string(i) +
         ".exe\nCategories=Wine;\n";
}

// Written whole under another name and moved into place, as installers do.
void install(int i, std::string_view name) {
  fs::path path = folder_of(i) / ("App " + std::to_string(i) + ".desktop");
  fs::path part = path.parent_path() / "entry.part";
  std::ofstream(part, std::ios::binary) << entry(i, name);
  fs::rename(part, path);
}

void make_tree() {
  std::string dir = (fs::temp_directory_path() / "catalog-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  tree_root = dir;
  for (int i = 0; i < kEntries; ++i) {
    fs::create_directories(folder_of(i));
    install(i, "App " + std::to_string(i));
  }
  fs::create_directories(tree_root / "system/applications");
  // Before GLib's first use: it reads the data folders once per process.
  setenv("XDG_DATA_HOME", (tree_root / "home").c_str(), 1);
  setenv("XDG_DATA_DIRS", (tree_root / "system").c_str(), 1);
}

const WindowFacts kWindow{.wm_class = "app42.exe", .wm_instance = "app42.exe"};

void BM_FirstRead(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = std::make_unique<AppCatalog>();
    benchmark::DoNotOptimize(catalog->identify(kWindow));
    state.PauseTiming();
    catalog.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstRead)->Unit(benchmark::kMillisecond);

// The look at the catalog that takes the change in. The looks before it, while the change is on
// its way from the kernel, find nothing to do and are not counted.
void BM_ChangeToOneFolder(benchmark::State& state) {
  AppCatalog catalog;
  const int changed = 1234;
  const WindowFacts window{.wm_class = "app1234.exe"};
  catalog.identify(window);
  int round = 0;
  for (auto _ : state) {
    std::string name = "Changed " + std::to_string(++round);
    install(changed, name);
    while (true) {
      auto start = std::chrono::steady_clock::now();
      auto front = catalog.identify(window);
      auto end = std::chrono::steady_clock::now();
      if (front.owner_name == name) {
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        break;
      }
    }
  }
}
BENCHMARK(BM_ChangeToOneFolder)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::os

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrova::os::make_tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(kestrova::os::tree_root);
  return 0;
}
