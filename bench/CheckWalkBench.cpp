// The workspace checker over generated images of 100,000 files with matching
// listings, beside `find img -printf '%s %T@ %m %p\n'` over the same image,
// which does the same stat work and serves as the floor. Two images: the
// layout of a workspace (10 frameworks of 100 modules of 100 files) and a
// flat one (10 frameworks of 10 modules of 1000 files). For each, two rows:
// the QRNCheck program as a user runs it (listing command, listing read into
// the table, root walk, final pass, report), and the library's walk in this
// process (listing parse, root walk, final pass).
//   check_walk_bench [repetitions]
// Called as QRNCMCommand (a link to itself that the program finds on PATH),
// it stands in for the SCM's listing command: it copies the file named by
// QRNCM_LISTING to the file after -out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "Process.h"
#include "ScmListing.h"
#include "TempDir.h"
#include "Workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace qrncheck;

constexpr std::int64_t kTime = 1100000;

struct Layout {
    const char* name;
    int frameworks;
    int modules;  // per framework
    int files;    // per module
};
constexpr Layout kLayouts[] = {{"workspace layout (10 x 100 modules x 100 files)", 10, 100, 100},
                               {"1000 files a folder (10 x 10 modules x 1000 files)", 10, 10, 1000}};
constexpr int kFilesPerImage = 100000;
static_assert(kLayouts[0].frameworks * kLayouts[0].modules * kLayouts[0].files == kFilesPerImage);
static_assert(kLayouts[1].frameworks * kLayouts[1].modules * kLayouts[1].files == kFilesPerImage);

// The image of a layout and its listing text.
std::string make_image(const std::string& img, const Layout& layout) {
    std::string listing;
    const std::string content = "int x;\n";
    const timespec times[2] = {{kTime, 0}, {kTime, 0}};
    for (int f = 0; f < layout.frameworks; ++f) {
        const std::string fw = "Fw" + std::to_string(f);
        listing += "D|" + fw + "|1\n";
        for (int m = 0; m < layout.modules; ++m) {
            const std::string mod = fw + "/M" + std::to_string(m) + ".m";
            const std::string src = mod + "/src";
            fs::create_directories(img + "/" + src);
            listing += "D|" + mod + "|1\nD|" + src + "|1\n";
            for (int i = 0; i < layout.files; ++i) {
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

// The library in this process: the listing read into the table, the root
// walk and the final pass. Seconds, or a failed run.
double library_once(const std::string& img, const std::string& listing) {
    std::FILE* null = std::fopen("/dev/null", "we");
    const double t0 = bench::now_seconds();
    int status = -1;
    bool walked = false;
    {
        ScmTable table;
        const CheckString image = CheckString::FromBytes(img);
        ParseListing(listing, image, table);
        WorkspaceChecker checker(null, table, true);
        CheckEntry* root = MakeEntry(nullptr, image);
        walked = root != nullptr && checker.RootWalk(*root) == 0;
        if (walked) {
            checker.FinalPass();
            status = checker.OverallStatus();
        }
    }
    const double s = bench::now_seconds() - t0;
    ReleaseArena();
    std::fclose(null);
    if (!walked) bench::run_failed("the library's walk");
    if (status != 0) bench::run_failed("the library's walk (the image does not match its listing)");
    return s;
}

// Seconds of one run of argv with its output to /dev/null; exit 0 required.
double timed_run(const std::string& what, const std::vector<std::string>& argv,
                 const std::optional<std::vector<std::string>>& env) {
    base::SpawnOptions o;
    o.argv = argv;
    o.env = env;
    o.out = base::Redirect::file("/dev/null", O_WRONLY);
    std::string error;
    const double t0 = bench::now_seconds();
    const auto code = base::run_and_wait(o, std::nullopt, &error);
    const double s = bench::now_seconds() - t0;
    if (!code || *code != 0) bench::run_failed(what + (error.empty() ? "" : " (" + error + ")"));
    return s;
}

// QRNCMCommand qrn_ls_out -program -all -sep | [target] -out FILE
int listing_command(int argc, char** argv) {
    const char* listing = std::getenv("QRNCM_LISTING");
    if (argc < 3 || std::strcmp(argv[argc - 2], "-out") != 0 || listing == nullptr) {
        std::fprintf(stderr, "QRNCMCommand: unexpected call\n");
        return 99;
    }
    std::error_code ec;
    fs::copy_file(listing, argv[argc - 1], fs::copy_options::overwrite_existing, ec);
    return ec ? 98 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string_view(argv[0]).ends_with("QRNCMCommand")) return listing_command(argc, argv);
    const int reps = bench::repetitions(argc, argv, 5);
    constexpr int files = kFilesPerImage;
    testing_support::TempDir dir;
    const std::string bin = dir.file("bin");
    const std::string temp = dir.file("temp");
    fs::create_directories(bin);
    fs::create_directories(temp);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), bin + "/QRNCMCommand");
    std::vector<std::string> base_env = base::current_environment();
    std::erase_if(base_env, [](const std::string& e) {
        return e.starts_with("PATH=") || e.starts_with("QRN_IMAGE_DIR=") || e.starts_with("TEMP=") ||
               e.starts_with("QRNCM_LISTING=");
    });
    const char* path = std::getenv("PATH");
    base_env.push_back("PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"));
    base_env.push_back("TEMP=" + temp);

    struct Image {
        const Layout* layout;
        std::string img, listing;
        std::vector<std::string> env;
    };
    std::vector<Image> images;
    for (const Layout& layout : kLayouts) {
        const std::string name = "img" + std::to_string(images.size());
        Image image{&layout, dir.file(name), {}, base_env};
        std::printf("making the image, %s...\n", layout.name);
        image.listing = make_image(image.img, layout);
        const std::string listing_file = dir.file(name + ".listing");
        if (!bench::write_bytes(listing_file, bench::Bytes(image.listing.begin(), image.listing.end())))
            bench::run_failed("writing the listing");
        image.env.push_back("QRN_IMAGE_DIR=" + image.img);
        image.env.push_back("QRNCM_LISTING=" + listing_file);
        images.push_back(std::move(image));
    }

    // Each repetition times every side three times, turn about, and keeps
    // each side's fastest run: on a shared machine a run of 0.2 s is often
    // slowed by others, and the same rule for both sides favours neither.
    constexpr int kTries = 3;
    bench::RatioTable table;
    for (int r = 0; r < reps; ++r) {
        for (const Image& image : images) {
            const std::vector<std::string> find = {"find", image.img, "-printf", "%s %T@ %m %p\n"};
            double program = 1e9, library = 1e9, peer = 1e9;
            for (int t = 0; t < kTries; ++t) {
                // Which side runs first turns each time.
                if ((r * kTries + t) % 2 == 0) {
                    program = std::min(program, timed_run("QRNCheck", {QRNCHECK_PROGRAM}, image.env));
                    peer = std::min(peer, timed_run("find", find, std::nullopt));
                    library = std::min(library, library_once(image.img, image.listing));
                } else {
                    peer = std::min(peer, timed_run("find", find, std::nullopt));
                    library = std::min(library, library_once(image.img, image.listing));
                    program = std::min(program, timed_run("QRNCheck", {QRNCHECK_PROGRAM}, image.env));
                }
            }
            const std::string layout = image.layout->name;
            table.add("QRNCheck program, 10^5 files, " + layout + " / find -printf", files / program, files / peer,
                      "files/s");
            table.add("walk in one process (library), 10^5 files, " + layout + " / find -printf", files / library,
                      files / peer, "files/s");
        }
    }
    table.print_table("check_walk_bench");
    return 0;
}
