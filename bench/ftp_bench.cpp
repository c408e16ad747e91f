// FTP transfer speed over loopback against pyftpdlib: our client beside curl,
// same server, same files, same run. Uploads and downloads of 1 GiB (set
// FTP_BENCH_BYTES to change), active and passive, FTP_BENCH_RUNS times each
// (default 5); FTP_BENCH_CHUNK sets our client's chunk size. Reports wall time and the client's CPU time (user + system)
// per transfer, and a summary table.
//
//   build/bench/ftp_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/IdAntiFreezeBase.h"
#include "net/IdFTP.h"

namespace fs = std::filesystem;
using namespace corvaline;

namespace {

// The same credentials are given to the server script and embedded in curl's URLs.
const char* kUser = "bench";
const char* kPassword = "bench";

// Work is the temporary directory, Home is the tree the server serves, Source is the local file to
// upload, and Bytes defaults to 1 GiB.
struct Setup {
    fs::path Work, Home, Source;
    int Port = 0;
    pid_t Server = -1;
    int64_t Bytes = int64_t{1} << 30;
};
Setup gSetup;

double CpuSeconds(const rusage& r) {
    // User and system seconds and microseconds are summed separately, then the microseconds are
    // scaled.
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Starts the FTP server script as a child and reads the port it prints as its first line.
void StartServer() {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    // The source tree is found from this file's own path.
    std::string script =
        (fs::path(__FILE__).parent_path().parent_path() / "scripts" / "ftpserver").string();
    std::string home = gSetup.Home.string();
    gSetup.Server = ::fork();
    if (gSetup.Server == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::close(out[0]);
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--home", home.c_str(),
                              "--user", kUser, "--password", kPassword,
                              "--max-seconds", "3600", nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, which ends the run.
    gSetup.Port = std::atoi(line.c_str());
    if (gSetup.Port <= 0) {
        std::fprintf(stderr, "ftp_bench: the FTP server did not start\n");
        std::exit(1);
    }
}

void StopServer() {
    if (gSetup.Server <= 0) return;
    ::kill(-gSetup.Server, SIGTERM);
    ::waitpid(gSetup.Server, nullptr, 0);
    gSetup.Server = -1;
}

void MakeSource() {
    std::ofstream f(gSetup.Source, std::ios::binary);
    std::mt19937_64 rng(42);
    // Each block holds 131,072 words, or 1 MiB, of fixed-seed random data; the last block is cut
    // to what is left, so 1 GiB is 1,024 full blocks.
    std::vector<uint64_t> block(1 << 17);
    for (int64_t left = gSetup.Bytes; left > 0;) {
        for (auto& v : block) v = rng();
        int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
        f.write(reinterpret_cast<const char*>(block.data()), n);
        left -= n;
    }
    f.close();
    // The copy in Home is the file that downloads fetch as source.bin.
    fs::copy_file(gSetup.Source, gSetup.Home / "source.bin");
}

std::string Url(const std::string& remote) {
    return "ftp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" +
           std::to_string(gSetup.Port) + "/" + remote;
}

struct Sample {
    double Wall, Cpu, ServerCpu;
};

// CPU time the server has used so far.
double ServerCpuSeconds() {
    std::ifstream f("/proc/" + std::to_string(gSetup.Server) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream rest(stat.substr(p + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
// Keys take the form "ours/upload/active" or "curl/download/passive+anti-freeze", one sample per
// repetition.
std::map<std::string, std::vector<Sample>> gSamples;

// Writes back what earlier transfers left dirty, so that no transfer pays
// for the write-back of another one.
void Settle() { ::sync(); }

// One transfer by our client, in this process; with antiFreeze as the window
// runs it (an anti-freeze exists), here with an empty message hook.
Sample Ours(bool upload, bool passive, bool antiFreeze) {
    fs::path local = gSetup.Work / "down_ours.bin";
    // The previous download is removed, so each run writes a new file.
    fs::remove(local);
    Settle();
    rusage r0{}, r1{};
    double s0 = ServerCpuSeconds();
    ::getrusage(RUSAGE_SELF, &r0);
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<TIdAntiFreeze> freeze;
    // The anti-freeze object is created after t0, so its setup is included in the timing.
    if (antiFreeze) freeze = std::make_unique<TIdAntiFreeze>();
    TIdFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(gSetup.Port);
    ftp.SetUser(kUser);
    ftp.SetPassword(kPassword);
    ftp.SetPassive(passive);
    // FTP_BENCH_CHUNK sets both the receive and the send buffer size.
    if (const char* chunk = std::getenv("FTP_BENCH_CHUNK")) {
        ftp.SetRecvBufferSize(std::atoi(chunk));
        ftp.SetSendBufferSize(std::atoi(chunk));
    }
    ftp.Connect(true);
    if (upload)
        ftp.Put(gSetup.Source.string(), "up_ours.bin", false);
    else
        ftp.Get("source.bin", local.string(), true);
    ftp.Quit();
    auto t1 = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &r1);
    // The server's CPU time is its increase across the transfer.
    return {std::chrono::duration<double>(t1 - t0).count(), CpuSeconds(r1) - CpuSeconds(r0),
            ServerCpuSeconds() - s0};
}

// The same transfer by curl, as a child process.
Sample Curl(bool upload, bool passive) {
    fs::path local = gSetup.Work / "down_curl.bin";
    fs::remove(local);
    Settle();
    std::string source = gSetup.Source.string(), dest = local.string();
    std::string url = Url(upload ? "up_curl.bin" : "source.bin");
    std::vector<const char*> argv = {"curl", "-sS"};
    if (passive)
        argv.push_back("--ftp-pasv");
    else
        argv.insert(argv.end(), {"--ftp-port", "127.0.0.1"});
    if (upload)
        argv.insert(argv.end(), {"-T", source.c_str()});
    else
        argv.insert(argv.end(), {"-o", dest.c_str()});
    // argv points into source, dest and url, which stay alive until wait4 returns.
    argv.push_back(url.c_str());
    argv.push_back(nullptr);
    double s0 = ServerCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp("curl", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    rusage r{};
    ::wait4(pid, &status, 0, &r);
    auto t1 = std::chrono::steady_clock::now();
    // A failed curl throws, and Transfer turns that into a skipped run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return {std::chrono::duration<double>(t1 - t0).count(), CpuSeconds(r), ServerCpuSeconds() - s0};
}

// One repetition runs our client and curl on the same case, so that both
// see the same state of a machine that may be busy with other work.
void Transfer(benchmark::State& state, bool upload, bool passive, bool antiFreeze,
              const std::string& key) {
    for (auto _ : state) {
        Sample ours{}, curl{};
        try {
            // Who goes first alternates, so that neither profits from the
            // other's leftovers (page cache, server state).
            if (gSamples["ours/" + key].size() % 2 == 0) {
                ours = Ours(upload, passive, antiFreeze);
                curl = Curl(upload, passive);
            } else {
                curl = Curl(upload, passive);
                ours = Ours(upload, passive, antiFreeze);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        // Manual time reports only our client's wall time; curl's figures go to the counters and
        // the table.
        state.SetIterationTime(ours.Wall);
        gSamples["ours/" + key].push_back(ours);
        gSamples["curl/" + key].push_back(curl);
        state.counters["ours_wall_s"] = ours.Wall;
        state.counters["curl_wall_s"] = curl.Wall;
        state.counters["ours_cpu_s"] = ours.Cpu;
        state.counters["curl_cpu_s"] = curl.Cpu;
        state.counters["server_cpu_s_ours"] = ours.ServerCpu;
        state.counters["server_cpu_s_curl"] = curl.ServerCpu;
    }
    state.SetBytesProcessed(state.iterations() * gSetup.Bytes);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper middle value: four sorted values give the one at
    // index 2.
    return v[v.size() / 2];
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void PrintTable() {
    std::printf("\n%lld bytes per transfer, %zu runs each; median (best)\n\n",
                static_cast<long long>(gSetup.Bytes), gSamples.empty() ? size_t{0}
                                                                       : gSamples.begin()->second.size());
    std::printf("| transfer | mode | ours wall s | curl wall s | wall ratio | ours CPU s | curl CPU s "
                "| server CPU s with ours | with curl |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const char* dir : {"upload", "download"})
        for (const char* mode : {"active", "passive", "passive+anti-freeze"}) {
            std::string k = std::string(dir) + "/" + mode;
            auto& o = gSamples["ours/" + k];
            auto& c = gSamples["curl/" + k];
            // Cases without samples, such as those excluded by a filter, are left out of the
            // table.
            if (o.empty() || c.empty()) continue;
            std::vector<double> ow, oc, os, cw, cc, cs;
            for (auto& s : o) ow.push_back(s.Wall), oc.push_back(s.Cpu), os.push_back(s.ServerCpu);
            for (auto& s : c) cw.push_back(s.Wall), cc.push_back(s.Cpu), cs.push_back(s.ServerCpu);
            std::printf("| %s | %s | %.2f (%.2f) | %.2f (%.2f) | %.2f (%.2f) | %.2f (%.2f) | %.2f (%.2f) "
                        "| %.2f | %.2f |\n",
                        dir, mode, Median(ow), Min(ow), Median(cw), Min(cw), Median(ow) / Median(cw),
                        Min(ow) / Min(cw), Median(oc), Min(oc), Median(cc), Min(cc), Median(os),
                        Median(cs));
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* b = std::getenv("FTP_BENCH_BYTES")) gSetup.Bytes = std::atoll(b);
    char tmpl[] = "/tmp/corvaline-ftp-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place with the new directory's name.
    if (!::mkdtemp(tmpl)) return 1;
    gSetup.Work = tmpl;
    gSetup.Home = gSetup.Work / "home";
    gSetup.Source = gSetup.Work / "source.bin";
    fs::create_directory(gSetup.Home);
    MakeSource();
    StartServer();

    int runs = 5;
    // The run count is at least 1, even when FTP_BENCH_RUNS is zero or not a number.
    if (const char* r = std::getenv("FTP_BENCH_RUNS")) runs = std::max(1, std::atoi(r));
    for (const char* dir : {"upload", "download"})
        for (const char* mode : {"active", "passive", "passive+anti-freeze"}) {
            std::string key = std::string(dir) + "/" + mode;
            // The first letter decides each flag, so "passive+anti-freeze" is passive as well.
            bool upload = dir[0] == 'u', passive = mode[0] == 'p';
            bool antiFreeze = std::string(mode).find("anti") != std::string::npos;
            benchmark::RegisterBenchmark(("ftp/" + key).c_str(),
                                         [=](benchmark::State& s) {
                                             Transfer(s, upload, passive, antiFreeze, key);
                                         })
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(runs)
                ->Unit(benchmark::kSecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The table is printed after every benchmark has run, and the server is stopped before the
    // working directory is removed.
    PrintTable();
    StopServer();
    fs::remove_all(gSetup.Work);
    return 0;
}
