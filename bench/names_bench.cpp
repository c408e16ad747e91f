// Name handling on the scanning and archiving paths: wildcard masks against
// file names, and the CP437 / UTF-8 conversions of stored names.
//
//   build/bench/names_bench [--benchmark_filter=...]
//
// Names are of the length a Favorites folder gives (30-80 bytes, up to a
// 140-byte path for the folder masks); every benchmark reports names per
// second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/core/Qblfilescan.h"
#include "platform/CodePage.h"

using namespace corvaline;

namespace {

struct MaskCase {
    const char* Label;
    const char* Mask;
    std::vector<std::string> Names;
};

// A mixed set of names, so one benchmark times hits and misses together.
const std::vector<std::string> kFileNames = {
    "Weather forecast for the next ten days.url",
    "Online banking - login.url",
    "Microsoft Websites - IE Add-on site.url",
    "Program Files shortcut to the office suite.lnk",
    "desktop.ini",
    "Recipes garden 17.url",
    "README",
    "Shop example de - Angebote der Woche (Archiv 2019).url",
};

const std::vector<std::string> kPaths = {
    "C:\\Users\\anna\\Favorites\\Links\\Microsoft Websites\\IE Add-on site.lnk",
    "C:\\Users\\anna\\Favorites\\News 00\\sports 00\\Weather forecast for the next ten days.url",
    "C:\\Users\\anna\\Favorites\\Links\\Web Slice Gallery.url",
    "C:\\Users\\anna\\Favorites\\Travel 10\\Maps and tickets\\Links\\Timetables of the regional trains.lnk",
    "C:\\Users\\anna\\Favorites\\Shop example de\\Angebote der Woche (Archiv 2019)\\Links.url",
};

const std::vector<MaskCase> kMaskCases = {
    {"ext_url", "*.url", kFileNames},
    {"ext_lnk", "*.lnk", kFileNames},
    {"folder_links_lnk", "*\\Links\\*.lnk", kPaths},
    {"many_stars", "*e*a*o*e*.u?l", kFileNames},
    {"question_marks", "Recipes garden ??.url", kFileNames},
    // The backtracking worst case: every star can match almost anywhere and
    // the last literal never comes.
    {"many_stars_miss", "*a*a*a*a*a*a*b", {std::string(200, 'a')}},
};

void BM_MaskCompiled(benchmark::State& state) {
    const MaskCase& c = kMaskCases[static_cast<size_t>(state.range(0))];
    const TInternalMask mask(c.Mask);
    for (auto _ : state)
        for (const std::string& n : c.Names) benchmark::DoNotOptimize(mask.Matches(n));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.Names.size()));
    state.SetLabel(c.Label);
}
BENCHMARK(BM_MaskCompiled)->DenseRange(0, static_cast<int>(kMaskCases.size()) - 1);

// MatchesMask compiles the mask on every call, as the entry selection of a
// delete does.
void BM_MatchesMask(benchmark::State& state) {
    const MaskCase& c = kMaskCases[static_cast<size_t>(state.range(0))];
    const std::string mask = c.Mask;
    for (auto _ : state)
        for (const std::string& n : c.Names) benchmark::DoNotOptimize(MatchesMask(n, mask));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.Names.size()));
    state.SetLabel(c.Label);
}
BENCHMARK(BM_MatchesMask)->DenseRange(0, static_cast<int>(kMaskCases.size()) - 1);

// The scan of a Favorites backup: every file name against "*.url" and "*.lnk".
void BM_MaskCollectionFavorites(benchmark::State& state) {
    TMaskCollection masks;
    masks.Add("*.url");
    masks.Add("*.lnk");
    for (auto _ : state)
        for (const std::string& n : kFileNames) benchmark::DoNotOptimize(masks.Matches(n));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFileNames.size()));
}
BENCHMARK(BM_MaskCollectionFavorites);

// ------------------------------------------------------------ code pages
const std::vector<std::string> kAsciiNames = {
    "News 00/sports 00/Weather forecast for the next ten days.url",
    "Links/Microsoft Websites/IE Add-on site.url",
    "Travel 10/Maps and tickets/Timetables of the regional trains.lnk",
    "Shop 08/shop 03/Angebote der Woche 2019.url",
};

// UTF-8 names CP437 can carry (accents, German, French, Nordic letters).
const std::vector<std::string> kAccentedNames = {
    "Caf\xc3\xa9s/M\xc3\xbc" "ller B\xc3\xa4" "ckerei - \xc3\x9c" "bersicht der Stra\xc3\x9f" "en.url",
    "Recettes fran\xc3\xa7" "aises/Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e \xc3\xa0 la fa\xc3\xa7on de No\xc3\xabl.url",
    "Reiseb\xc3\xbcro/\xc3\x85rhus og G\xc3\xb6teborg - F\xc3\xa6rger.lnk",
    "Se\xc3\xb1or \xc3\x91o\xc3\xb1o/Espa\xc3\xb1" "a - ni\xc3\xb1os.url",
};

std::vector<std::string> ToOem(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        bool lossless = false;
        out.push_back(AnsiToOem(n, &lossless));
        if (!lossless) {
            std::fprintf(stderr, "names_bench: CP437 cannot carry %s\n", n.c_str());
            std::exit(1);
        }
    }
    return out;
}

int64_t Bytes(const std::vector<std::string>& names) {
    int64_t b = 0;
    for (const std::string& n : names) b += static_cast<int64_t>(n.size());
    return b;
}

// range(0): 0 ASCII-only names, 1 names with accents.
const std::vector<std::string>& Names(int64_t which) { return which ? kAccentedNames : kAsciiNames; }

void BM_AnsiToOem(benchmark::State& state) {
    const auto& names = Names(state.range(0));
    for (auto _ : state)
        for (const std::string& n : names) benchmark::DoNotOptimize(AnsiToOem(n));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
    state.SetBytesProcessed(state.iterations() * Bytes(names));
}
BENCHMARK(BM_AnsiToOem)->ArgName("accents")->Arg(0)->Arg(1);

void BM_OemToAnsi(benchmark::State& state) {
    const auto oem = ToOem(Names(state.range(0)));
    for (auto _ : state)
        for (const std::string& n : oem) benchmark::DoNotOptimize(OemToAnsi(n));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(oem.size()));
    state.SetBytesProcessed(state.iterations() * Bytes(oem));
}
BENCHMARK(BM_OemToAnsi)->ArgName("accents")->Arg(0)->Arg(1);

// The writer's per-entry name step: CP437 when it carries the name.
void BM_NameToArchive(benchmark::State& state) {
    const auto& names = Names(state.range(0));
    for (auto _ : state)
        for (const std::string& n : names) {
            bool bit11 = false;
            benchmark::DoNotOptimize(NameToArchive(n, bit11));
            benchmark::DoNotOptimize(bit11);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_NameToArchive)->ArgName("accents")->Arg(0)->Arg(1);

// The reader's per-entry name step on CP437 stored names.
void BM_NameFromArchive(benchmark::State& state) {
    const auto oem = ToOem(Names(state.range(0)));
    for (auto _ : state)
        for (const std::string& n : oem) benchmark::DoNotOptimize(NameFromArchive(n, false));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(oem.size()));
}
BENCHMARK(BM_NameFromArchive)->ArgName("accents")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
