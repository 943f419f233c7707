// modhost --html: every kind of report opened as a file in a real browser,
// headless Chromium (Debian's chromium, or the program MODHOST_CHROMIUM
// names), with no network. A report fails when the page logs anything, when
// a chart has not drawn (the page's #report-status, read back from the DOM:
// charts, series and one value, held against the figures in the file), when
// it asked for anything outside itself, or when it names any other place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "cli_harness.h"
#include "shared_library.h"

extern char **environ;

namespace {

using modhost::ExecutableDir;
using namespace modhost::cli_harness;
using Json = nlohmann::json;

// Generous: a browser that starts on a loaded machine with two cores.
constexpr auto BROWSER_TIMEOUT = std::chrono::seconds(240);

std::string Lfo() { return ExecutableDir() + "Module.sep"; }
std::string Filter() { return ExecutableDir() + "Module.dll"; }

// MODHOST_CHROMIUM, else chromium on PATH; empty when there is none.
std::string FindChromium()
{
    if (const char *named = std::getenv("MODHOST_CHROMIUM"); named && *named)
        return named;
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        for (const char *name : {"chromium", "chromium-browser"}) {
            const std::string candidate = folders.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

struct BrowserRun {
    bool finished = false;
    int exit_code = -1;
    std::string dom;
    std::string log;
};

// The browser on one file: its DOM once the page has loaded and run, and
// what it logged. It runs in a process group of its own, which is ended
// whatever happens, so that no helper process outlives the test.
BrowserRun OpenInBrowser(const fs::path &page, const fs::path &work)
{
    BrowserRun run;
    const std::string chromium = FindChromium();
    if (chromium.empty()) {
        ADD_FAILURE() << "no chromium: install Debian's chromium (scripts/bootstrap.sh) or name one "
                         "in MODHOST_CHROMIUM";
        return run;
    }
    const fs::path profile = work / "profile";
    fs::create_directories(profile);
    std::vector<std::string> words = {
        chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile.string(),
        // No name resolves, so nothing the page or the browser asks for
        // can leave the machine.
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--enable-logging=stderr", "--v=0", "--virtual-time-budget=10000", "--dump-dom",
        "file://" + fs::absolute(page).string()};
    // The sandbox needs an unprivileged user; as root Chromium runs only without it.
    if (geteuid() == 0)
        words.insert(words.begin() + 1, "--no-sandbox");
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const fs::path out = work / "dom.html", err = work / "browser.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, chromium.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        ADD_FAILURE() << "cannot start " << chromium << ": " << std::strerror(failed);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + BROWSER_TIMEOUT;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL); // helpers left behind, if any
    run.dom = ReadFile(out);
    run.log = ReadFile(err);
    EXPECT_TRUE(run.finished) << chromium << " did not finish within "
                              << BROWSER_TIMEOUT.count() << " s on " << page;
    return run;
}

// The attributes of #report-status in the dumped DOM. (Plain finds: the DOM
// holds the whole data, too long for std::regex in a sanitizer build.)
std::map<std::string, std::string> ReportStatus(const std::string &dom)
{
    std::map<std::string, std::string> attributes;
    const std::string open = "<div id=\"report-status\"";
    const size_t start = dom.find(open);
    const size_t end = start == std::string::npos ? start : dom.find('>', start);
    if (end == std::string::npos)
        return attributes;
    const std::string inside = dom.substr(start + open.size(), end - start - open.size());
    const std::regex attribute("([a-z-]+)=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(inside.begin(), inside.end(), attribute);
         it != std::sregex_iterator(); ++it)
        attributes[(*it)[1].str()] = (*it)[2].str();
    return attributes;
}

// The lines in which the page logged something (console.log, an error, a
// refused load): a good report logs nothing at all.
std::vector<std::string> ConsoleLines(const std::string &log)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(":CONSOLE") != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string Lowered(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What names any place outside the file: a URL of any scheme ("://"), a
// source map, an import, a CSS url() other than data:, or an element that
// loads from src, href or data.
std::vector<std::string> ExternalReferences(const std::string &page)
{
    std::vector<std::string> found;
    const std::string text = Lowered(page);
    auto around = [&](size_t at) { return page.substr(at < 30 ? 0 : at - 30, 70); };
    for (const char *word : {"://", "sourcemappingurl", "@import"})
        for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; ++at)
            found.push_back(around(at));
    for (size_t at = 0; (at = text.find("url(", at)) != std::string::npos; ++at) {
        const size_t value = text.find_first_not_of(" '\"", at + 4);
        if (value == std::string::npos || text.compare(value, 5, "data:") != 0)
            found.push_back(around(at));
    }
    for (const char *tag : {"<script", "<link", "<img", "<iframe", "<object", "<embed", "<source",
                            "<audio", "<video"})
        for (size_t at = 0; (at = text.find(tag, at)) != std::string::npos; ++at) {
            const std::string element = text.substr(at, text.find('>', at) - at);
            for (const char *attribute : {" src=", " href=", " data="})
                if (element.find(attribute) != std::string::npos)
                    found.push_back(around(at));
        }
    return found;
}

// The data the tool inlined, as the page reads it.
Json InlinedData(const std::string &page)
{
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const size_t start = page.find(open);
    if (start == std::string::npos)
        return Json();
    const size_t end = page.find("</script>", start);
    return Json::parse(page.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

struct Expected {
    std::string kind;
    int charts = 0;
    int series = 0;
    int images = 0;
    double value = NAN; // the first value of the first chart; NaN: none drawn
};

class HtmlReportTest : public ::testing::Test {
protected:
    TempFolder m_folder{"modhost-html"};

    fs::path Path(const std::string &name) const { return m_folder.Path() / name; }

    // The tool writes the report; the browser opens it; everything is held
    // against what the page must show.
    void ExpectDrawn(const fs::path &page, const Expected &expected)
    {
        SCOPED_TRACE(page.string());
        const std::string text = ReadFile(page);
        ASSERT_FALSE(text.empty()) << "no report at " << page;
        for (const std::string &reference : ExternalReferences(text))
            ADD_FAILURE() << "the report names a place outside itself: " << reference;
        const Json data = InlinedData(text);
        ASSERT_TRUE(data.is_object()) << "no readable data in the report";
        EXPECT_EQ(data.value("kind", ""), expected.kind);

        const fs::path work = Path("browser-" + page.stem().string());
        fs::create_directories(work);
        const BrowserRun run = OpenInBrowser(page, work);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 0) << run.log;
        for (const std::string &line : ConsoleLines(run.log))
            ADD_FAILURE() << "the page logged: " << line;
        auto status = ReportStatus(run.dom);
        ASSERT_FALSE(status.empty()) << "no #report-status in the page's DOM:\n" << run.dom.substr(0, 2000);
        EXPECT_EQ(status["data-state"], "drawn") << status["data-errors"];
        EXPECT_EQ(status["data-errors"], "[]");
        EXPECT_EQ(status["data-kind"], expected.kind);
        EXPECT_EQ(status["data-version"], data.value("version", "?"));
        EXPECT_FALSE(status["data-version"].empty());
        EXPECT_EQ(status["data-resources"], "0") << "the page loaded something besides itself";
        EXPECT_EQ(status["data-charts"], std::to_string(expected.charts));
        EXPECT_EQ(status["data-series"], std::to_string(expected.series));
        EXPECT_EQ(status["data-images"], std::to_string(expected.images));
        if (std::isnan(expected.value)) {
            EXPECT_EQ(status["data-value"], "null");
        } else {
            const double drawn = std::strtod(status["data-value"].c_str(), nullptr);
            EXPECT_NEAR(drawn, expected.value, 1e-9 + 1e-7 * std::fabs(expected.value))
                << "data-value " << status["data-value"];
        }
        m_status = status;
        m_dom = run.dom;
    }

    std::map<std::string, std::string> m_status;
    std::string m_dom;
};

TEST_F(HtmlReportTest, RenderDrawsWaveformSpectrumAndSpectrogram)
{
    const fs::path wav = Path("square.wav"), page = Path("square.html");
    const RunResult result = RunTool({"render", Lfo(), "--set", "Wave=square", "--set", "Freq=441",
                                      "--set", "Depth=10", "--seconds", "1", "-o", wav.string(),
                                      "--html", page.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav written = ReadWav(wav);
    ASSERT_GT(written.frames, 0);
    // The waveform's first point is a band of the first samples, all at +1:
    // its middle, read back from the chart, is that sample.
    ExpectDrawn(page, {"signals", 2, 2, 1, written.At(0)});
    EXPECT_EQ(written.At(0), 1.0f);
}

// Zoomed in to a thousandth of a second, the waveform draws every sample
// in view, each the WAV file's own.
TEST_F(HtmlReportTest, WaveformZoomsInToSingleSamples)
{
    const fs::path wav = Path("triangle.wav"), page = Path("triangle.html");
    const RunResult result = RunTool({"render", Lfo(), "--set", "Wave=triangle", "--set", "Freq=3",
                                      "--set", "Depth=5", "--seconds", "2", "-o", wav.string(),
                                      "--html", page.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav written = ReadWav(wav);
    // The zoom a drag makes, then what the chart holds, written into the DOM.
    std::string text = ReadFile(page);
    const std::string zoom =
        "<script>var g = reportCharts[0]; g.getOption('zoomCallback').call(g, 0.5, 0.501);\n"
        "var z = document.createElement('div'); z.id = 'zoomed';\n"
        "z.setAttribute('data-rows', g.numRows()); z.setAttribute('data-bars', String(g.getOption('customBars')));\n"
        "z.setAttribute('data-x', g.getValue(0, 0)); z.setAttribute('data-y', g.getValue(0, 1));\n"
        "document.body.appendChild(z);</script>\n</body>";
    const size_t end = text.rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    text.replace(end, std::string("</body>").size(), zoom);
    const fs::path zoomed = Path("triangle-zoomed.html");
    {
        std::FILE *file = std::fopen(zoomed.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    const fs::path work = Path("browser-zoomed");
    fs::create_directories(work);
    const BrowserRun run = OpenInBrowser(zoomed, work);
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(ConsoleLines(run.log).empty()) << run.log;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.dom, found,
                                  std::regex("<div id=\"zoomed\" data-rows=\"([0-9]+)\" data-bars=\"([a-z]+)\" "
                                             "data-x=\"([^\"]+)\" data-y=\"([^\"]+)\"")))
        << run.dom.substr(0, 2000);
    const int rows = std::stoi(found[1].str());
    EXPECT_GE(rows, 44);
    EXPECT_LE(rows, 50);
    EXPECT_EQ(found[2].str(), "false");
    const double x = std::strtod(found[3].str().c_str(), nullptr);
    const auto frame = static_cast<int64_t>(std::lround(x * written.rate));
    EXPECT_NEAR(frame, 22050, 2);
    EXPECT_EQ(std::strtod(found[4].str().c_str(), nullptr), static_cast<double>(written.At(frame)));
}

TEST_F(HtmlReportTest, RunDrawsEveryOutputOfThePatch)
{
    const fs::path page = Path("auto-wah.html");
    const RunResult result = RunTool({"run", std::string(MODHOST_EXAMPLES_DIR) + "/auto-wah.json", "-o",
                                      Path("out").string(), "--html", page.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav written = ReadWav(Path("out") / "auto-wah.wav");
    ASSERT_GT(written.frames, 0);
    // Four seconds: drawn as bands of samples, the first value read back
    // being the mean of the first band.
    const int64_t band = (written.frames + 1499) / 1500;
    double sum = 0.0;
    for (int64_t i = 0; i < band; ++i)
        sum += written.At(i);
    ExpectDrawn(page, {"signals", 2, 2 * written.channels, written.channels, sum / band});
}

TEST_F(HtmlReportTest, ResponsesOfSeveralSettingsShareTheirCharts)
{
    const fs::path low = Path("lp.html"), both = Path("lp-bp.html");
    RunResult result = RunTool({"response", Filter(), "--set", "Filter Type=LP", "--set",
                                "Center Freq=1000", "--html", low.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    result = RunTool({"response", Filter(), "--set", "Filter Type=BP", "--set", "Center Freq=1000",
                      "--rate", "48000", "--length", "8192", "--add-to", low.string(), "--html",
                      both.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Json data = InlinedData(ReadFile(both));
    ASSERT_EQ(data["curves"].size(), 2u);
    // Magnitude and phase, two curves each; the first value drawn is the
    // first curve's magnitude at the grid's lowest point.
    ExpectDrawn(both, {"response", 2, 4, 0, data["curves"][0]["db"][0].get<double>()});
    // The low-pass has one -3 dB point; the band-pass a centre and two.
    EXPECT_EQ(m_status["data-markers"], "4");
    for (const Json &curve : data["curves"]) {
        const Json &phase = curve["phase"];
        for (size_t i = 1; i < phase.size(); ++i) {
            if (!phase[i].is_null() && !phase[i - 1].is_null()) {
                ASSERT_LE(std::fabs(phase[i].get<double>() - phase[i - 1].get<double>()), 180.0)
                    << "a phase wrap drawn as a line at " << curve["hz"][i];
            }
        }
    }
}

TEST_F(HtmlReportTest, CheckShowsTheModuleAndEveryCheckWithItsReplay)
{
    const fs::path page = Path("check.html");
    const RunResult result = RunTool({"check", Filter(), "--html", page.string()});
    ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 3) << result.err; // timing is the machine's
    ExpectDrawn(page, {"check", 0, 0, 0, NAN});
    const Json data = InlinedData(ReadFile(page));
    const size_t checks = data["checks"].size();
    EXPECT_GT(checks, 10u);
    EXPECT_EQ(m_status["data-checks"], std::to_string(checks));
    size_t boxes = 0, folded = 0;
    for (size_t at = 0; (at = m_dom.find("<div class=\"check status-", at)) != std::string::npos; ++at)
        ++boxes;
    for (size_t at = 0; (at = m_dom.find("<details", at)) != std::string::npos; ++at)
        ++folded;
    EXPECT_EQ(boxes, checks);
    EXPECT_EQ(folded, checks + 1); // one per check, and the plug table
    EXPECT_NE(m_dom.find("Calvex"), std::string::npos);
    EXPECT_NE(m_dom.find("modhost check " + Filter() + " --level 1 --seed 1"), std::string::npos);
}

// A report that cannot be written refuses the command, says why and leaves
// nothing behind: no page, no temporary file, no WAV file.
TEST(HtmlReportRefusal, UnwritablePlacesLeaveNoFile)
{
    TempFolder folder("modhost-html-refused");
    const fs::path locked = folder.Path() / "locked";
    fs::create_directories(locked);
    chmod(locked.c_str(), 0555);
    struct Case {
        std::string page;
        std::string says;
        bool run_as_anyone; // root writes into a locked folder all the same
    };
    const std::vector<Case> cases = {
        {(folder.Path() / "missing" / "r.html").string(), "there is no folder", true},
        {folder.Path().string(), "it names a folder, not a file", true},
        {(locked / "r.html").string(), "Permission denied", false},
        {"/proc/modhost-report.html", "cannot write '/proc/modhost-report.html'", true},
    };
    for (const Case &c : cases) {
        if (!c.run_as_anyone && geteuid() == 0)
            continue;
        SCOPED_TRACE(c.page);
        const fs::path wav = folder.Path() / "x.wav";
        const std::vector<std::vector<std::string>> commands = {
            {"render", Lfo(), "--seconds", "0.1", "-o", wav.string(), "--html", c.page},
            {"response", Filter(), "--html", c.page},
            {"run", std::string(MODHOST_EXAMPLES_DIR) + "/tremolo.json", "-o",
             (folder.Path() / "out").string(), "--html", c.page},
            {"check", Filter(), "--html", c.page},
        };
        for (const auto &command : commands) {
            const RunResult result = RunTool(command);
            EXPECT_EQ(result.exit_code, 1) << command[0];
            EXPECT_NE(result.err.find("--html: cannot write '"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
            EXPECT_TRUE(result.out.empty()) << command[0] << " ran: " << result.out;
        }
        EXPECT_FALSE(fs::exists(wav));
        EXPECT_FALSE(fs::exists(folder.Path() / "out"));
        const std::vector<std::string> left = FolderEntries(locked);
        EXPECT_TRUE(left.empty());
    }
    std::vector<std::string> left = FolderEntries(folder.Path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({"locked"}));
    chmod(locked.c_str(), 0755);
}

TEST(HtmlReportRefusal, AddToTakesOnlyResponseReports)
{
    TempFolder folder("modhost-html-add");
    const fs::path text = folder.Path() / "notes.html", page = folder.Path() / "r.html";
    {
        std::FILE *file = std::fopen(text.c_str(), "w");
        std::fputs("<html>not a report</html>", file);
        std::fclose(file);
    }
    const fs::path wav = folder.Path() / "x.wav", signals = folder.Path() / "signals.html";
    ASSERT_EQ(RunTool({"render", Lfo(), "--seconds", "0.1", "-o", wav.string(), "--html",
                       signals.string()}).exit_code, 0);
    // A response page edited by hand into a curve the page could not draw.
    const fs::path response = folder.Path() / "response.html", edited = folder.Path() / "edited.html";
    ASSERT_EQ(RunTool({"response", Filter(), "--html", response.string()}).exit_code, 0);
    std::string page_text = ReadFile(response);
    const size_t label = page_text.find("\"label\":\"");
    ASSERT_NE(label, std::string::npos);
    page_text.replace(label, 9, "\"label\":7,\"was\":\"");
    {
        std::FILE *file = std::fopen(edited.c_str(), "wb");
        std::fwrite(page_text.data(), 1, page_text.size(), file);
        std::fclose(file);
    }
    for (const fs::path &earlier : {text, signals, edited, folder.Path() / "missing.html"}) {
        const RunResult result = RunTool({"response", Filter(), "--add-to", earlier.string(), "--html",
                                          page.string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("--add-to " + earlier.string() + ": "), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(page));
    }
    const RunResult alone = RunTool({"response", Filter(), "--add-to", signals.string()});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_NE(alone.err.find("--html"), std::string::npos) << alone.err;
}

} // namespace
