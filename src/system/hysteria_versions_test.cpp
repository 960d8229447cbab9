/*
 * Tests the Hysteria helpers against a shell script written into a temporary directory.
 * make_binary saves the wanted output to a file and writes a script that records its arguments,
 * prints that file, and exits with the given code. Each version case checks both the parsed text
 * and that the only argument was "version". The listing test checks order and default flags across
 * several reported system versions.
 */
#include "system/hysteria_versions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/fakes/fake_env.hpp"

namespace quarvel {
namespace {

using fakes::TempDir;
namespace fs = std::filesystem;

// A stand-in for the system program: prints `output`, exits with `code`,
// and records its arguments.
std::string make_binary(const TempDir& dir, const std::string& output,
                        int code = 0) {
  fakes::write_file(dir / "out", output);
  const std::string path = dir / "hysteria";
  // The script writes "$*" to args, so a call whose only argument is version leaves "version\n"
  // there.
  fakes::write_file(path,
                    "#!/bin/sh\necho \"$*\" > '" + (dir / "args") + "'\n" +
                        "cat '" + (dir / "out") + "'\nexit " +
                        std::to_string(code) + "\n",
                    static_cast<fs::perms>(0755));
  return path;
}

TEST(SystemHysteriaVersion, ReadsTheVersionLine) {
  struct Case {
    const char* name;
    std::string output;
    int code;
    std::string want;
  } cases[] = {
      {"usual", "Hysteria 2\nVersion:\tv2.6.0\nBuildDate: x\n", 0, "2.6.0"},
      {"no v", "Version: 2.5.1-rc1+meta\n", 0, "2.5.1-rc1"},
      {"no blank", "Version:v3", 0, "3"},
      {"first match wins", "Version: 1.0\nVersion: 2.0\n", 0, "1.0"},
      {"blank runs across the line end", "Version:\n2.7.0\n", 0, "2.7.0"},
      {"not at line start", "App Version: 2.6.0\n", 0, ""},
      {"v without digit, later line", "Version: v\nVersion: 4.1\n", 0, "4.1"},
      {"only after a newline", "x\rVersion: 2.6.0\n", 0, ""},
      {"no digit", "Version: vX\n", 0, ""},
      {"failing program", "Version: 2.6.0\n", 1, ""},
  };
  // A fresh directory per case keeps one case's args file from satisfying the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string binary = make_binary(dir, c.output, c.code);
    EXPECT_EQ(system_hysteria_version(binary), c.want);
    EXPECT_EQ(fakes::read_file(dir / "args"), "version\n");
  }
  // No program exists at this path, so the run fails and the version must come back empty.
  TempDir empty;
  EXPECT_EQ(system_hysteria_version(empty / "hysteria"), "");
}

TEST(ListHysteriaVersions, ListsFilesNewestFirstByText) {
  TempDir versions;
  // Only "hysteria-2.6.0", "hysteria-2.10.0" and "hysteria-" qualify: "hysteria" lacks the dash,
  // "Hysteria-9" differs in case, and "hysteria-old" is a directory.
  for (const char* name : {"hysteria-2.6.0", "hysteria-2.10.0", "hysteria-",
                           "hysteria", "other-2.0", "Hysteria-9"})
    fakes::write_file(versions / name, "");
  fs::create_directory(versions / "hysteria-old");

  struct Case {
    const char* name;
    std::string system_output;
    std::vector<bool> defaults;
  } cases[] = {
      {"system version listed", "Version: v2.10.0\n", {false, true, false}},
      {"system version not listed", "Version: v2.7.0\n", {true, false, false}},
      {"no system version", "", {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    std::string binary = make_binary(bin, c.system_output);
    std::vector<HysteriaVersion> got =
        list_hysteria_versions(versions.path(), binary);
    // Descending text order puts "2.6.0" first, then "2.10.0", then the empty version; `defaults`
    // follows the same order.
    std::vector<HysteriaVersion> want = {
        {"2.6.0", versions / "hysteria-2.6.0", c.defaults[0]},
        {"2.10.0", versions / "hysteria-2.10.0", c.defaults[1]},
        {"", versions / "hysteria-", c.defaults[2]},
    };
    EXPECT_EQ(got, want);
  }
}

TEST(ListHysteriaVersions, MissingFolderIsAnEmptyList) {
  TempDir dir;
  EXPECT_TRUE(list_hysteria_versions(dir / "absent", dir / "absent").empty());
}

}  // namespace
}  // namespace quarvel
