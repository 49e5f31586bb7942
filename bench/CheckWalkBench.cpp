// The workspace checker's walk over a generated image of 100,000 files with a
// matching listing (read into the table, root walk, final pass), beside
// `find img -printf '%s %T@ %m %p\n'` over the same image, which does the same
// stat work and serves as the floor.
//   check_walk_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Process.h"
#include "ScmListing.h"
#include "TempDir.h"
#include "Workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace qrncheck;

constexpr int kFrameworks = 10;
constexpr int kModules = 10;
constexpr int kFiles = 1000;
constexpr std::int64_t kTime = 1100000;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The image and its listing text.
std::string make_image(const std::string& img) {
    std::string listing;
    const std::string content = "int x;\n";
    const timespec times[2] = {{kTime, 0}, {kTime, 0}};
    for (int f = 0; f < kFrameworks; ++f) {
        const std::string fw = "Fw" + std::to_string(f);
        listing += "D|" + fw + "|1\n";
        for (int m = 0; m < kModules; ++m) {
            const std::string mod = fw + "/M" + std::to_string(m) + ".m";
            const std::string src = mod + "/src";
            fs::create_directories(img + "/" + src);
            listing += "D|" + mod + "|1\nD|" + src + "|1\n";
            for (int i = 0; i < kFiles; ++i) {
                const std::string rel = src + "/f" + std::to_string(i) + ".cpp";
                const std::string path = img + "/" + rel;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
                if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                    std::perror(path.c_str());
                    std::exit(1);
                }
                ::close(fd);
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
                listing += "F|" + rel + "|0|1|0|0|0|x|" + std::to_string(content.size()) + "|" +
                           std::to_string(kTime) + "\n";
            }
        }
    }
    return listing;
}

// Ours: the listing read into the table, the root walk and the final pass.
double check_once(const std::string& img, const std::string& listing, int* status) {
    std::FILE* null = std::fopen("/dev/null", "we");
    const auto t = std::chrono::steady_clock::now();
    {
        ScmTable table;
        const CheckString image = CheckString::FromBytes(img);
        ParseListing(listing, image, table);
        WorkspaceChecker checker(null, table, true);
        CheckEntry* root = MakeEntry(nullptr, image);
        if (root == nullptr || checker.RootWalk(*root) != 0) {
            std::fprintf(stderr, "the walk failed\n");
            std::exit(1);
        }
        checker.FinalPass();
        *status = checker.OverallStatus();
    }
    const double s = seconds_since(t);
    ReleaseArena();
    std::fclose(null);
    return s;
}

double find_once(const std::string& img) {
    base::SpawnOptions o;
    o.argv = {"find", img, "-printf", "%s %T@ %m %p\n"};
    o.out = base::Redirect::file("/dev/null", O_WRONLY);
    const auto t = std::chrono::steady_clock::now();
    const auto code = base::run_and_wait(o, std::nullopt);
    const double s = seconds_since(t);
    if (!code || *code != 0) {
        std::fprintf(stderr, "find failed\n");
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    constexpr int files = kFrameworks * kModules * kFiles;
    testing_support::TempDir dir;
    const std::string img = dir.file("img");
    std::printf("making the image (%d files)...\n", files);
    const std::string listing = make_image(img);
    std::vector<double> ours, peer;
    for (int r = 0; r < reps; ++r) {
        int status = -1;
        ours.push_back(check_once(img, listing, &status));
        peer.push_back(find_once(img));
        if (status != 0) {
            std::fprintf(stderr, "the image does not match its listing (status %d)\n", status);
            return 1;
        }
        std::printf("rep %d: check %.3f s, find %.3f s\n", r, ours.back(), peer.back());
    }
    std::vector<double> ratio;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ratio.push_back(ours[i] / peer[i]);
    }
    std::printf("\n%-30s %12s %12s\n", "", "min", "median");
    std::printf("%-30s %12.0f %12.0f\n", "check, files/s", files / *std::min_element(ours.begin(), ours.end()),
                files / median(ours));
    std::printf("%-30s %12.0f %12.0f\n", "find, files/s", files / *std::min_element(peer.begin(), peer.end()),
                files / median(peer));
    std::printf("%-30s %12.2f %12.2f\n", "ratio check / find (time)", *std::min_element(ratio.begin(), ratio.end()),
                median(ratio));
    return 0;
}
