// The data viewer of the administration application on a table of
// 1,000,000 rows, reached over loopback through the name server, in the
// same run as its peers.
//
// The database server and the name server are the real programs.
//
//   FirstScreen  from the viewer's open (the SELECT with TAIL 1000000 sent)
//                to its first screen of rows painted, against the console's
//                printing of the first screen of the same SELECT: the
//                console's own steps over the same client library (run,
//                column widths, the header, 40 rows printed).
//   ScrollToEnd  the heap the viewer holds after its first screen and after
//                scrolling to the end (fetching as a view does), against
//                holding every row of the result (fetchResults).
#include "LauncherInstallation.h"
#include "bench/BenchInstallation.h"
#include "client/Quorvale.h"
#include "manager/qt/DataBrowserWindows.h"
#include "manager/qt/ResultContextModel.h"
#include "net/NetConnection.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "server/InProcessServer.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <QApplication>
#include <QSpinBox>
#include <QTableView>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


using namespace qv;
using qvbench::buildBin;
using qvbench::freePort;
using qvbench::spawn;
using qvbench::stop;

namespace {

constexpr int64_t kRows = 1000000;  // the probe asks for row n = kRows - 1
constexpr int kScreenRows = 40;
constexpr const char* kDatabase = "viewbench";
const std::string kSelect = "SELECT  name , n , _rowid  FROM big ";

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Heap bytes in use.
size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The installation, its name server (the program) and the database served
// by a forked child of this process, with the table "big" of 1,000,000 rows.
// The server runs in its own process, so the heap measured here is the
// viewer's alone. The fork comes before this process has any thread.
struct World {
    World() {
        root = std::filesystem::temp_directory_path().string() + "/qv-bench-viewer-" + std::to_string(::getpid());
        std::filesystem::create_directories(root + "/logs");
        ::setenv("QV_ROOT", root.c_str(), 1);
        for (const char* name : {"QV_NAMESERVER_PORT", "QV_STARTER_PORT", "QV_NOTIFY_PORT"})
            ::setenv(name, std::to_string(freePort()).c_str(), 1);
        ::setenv("QV_NOTIFY_ADDRESS", "127.0.0.1", 1);
        ::setenv("QV_NET_REQUEST_TIMEOUT", "120", 1);
        server = ::fork();
        if (server == 0) serve();
        nameserver = spawn(buildBin("nameserver"), {}, {});
        for (int i = 0; i < 3000; ++i) {
            // Up once the last row is in.
            QuorvaleAdvancedConnection probe;
            if (probe.connectToDatabase(kDatabase, "*", "admin", "", nullptr)) {
                probe.makeCommand("select n from big where n = 999999");
                if (probe.executeCommand() && probe.getRow() == 0) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fputs("the database server did not start\n", stderr);
        std::abort();
    }
    ~World() {
        stop(server);
        stop(nameserver);
        std::filesystem::remove_all(root);
    }
    // The server child: waits for the name server, serves the database with
    // its table, and runs until it is stopped.
    [[noreturn]] static void serve() {
        for (int i = 0; i < 600 && !NetConnection::nameserver(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        static server::InProcessServer served;
        if (!served.start(kDatabase, 5, true)) ::_exit(1);
        int changed = 0;
        served.server()->localExecute("create table big (name char(40), n int)", &changed);
        staticTable* t = nullptr;
        ServerObject::lockTableList();
        QVList* list = ServerObject::tableList();
        for (uint32_t i = 0; i < list->count(); ++i) {
            auto* table = static_cast<staticTable*>(list->objectAt(i));
            if (table && std::string(table->getTableName()) == "big") t = table;
        }
        ServerObject::unlockTableList();
        if (!t) ::_exit(2);
        for (int64_t i = 0; i < kRows; ++i) {
            Ref<ValueRow> row = make<ValueRow>();
            qvbench::startRow(*row, *t);
            std::string name = "row " + std::to_string(i) + " of the viewer's table";
            row->setField(Table::kHiddenColumns, t->getType(Table::kHiddenColumns), name.c_str());
            row->setField(Table::kHiddenColumns + 1, t->getType(Table::kHiddenColumns + 1), std::to_string(i).c_str());
            t->addRecord(row.get());
        }
        for (;;) ::pause();
    }
    Ref<QuorvaleAdvancedConnection> connect() {
        auto c = make<QuorvaleAdvancedConnection>();
        if (!c->connectToDatabase(kDatabase, "*", "admin", "", nullptr)) std::abort();
        return c;
    }
    std::string root;
    pid_t nameserver = -1;
    pid_t server = -1;
};

World& world() {
    static World* w = new World;
    return *w;
}

class NoAlerts : public AlertSink {
public:
    int show(AlertId, const std::string& message) override {
        std::fprintf(stderr, "alert: %s\n", message.c_str());
        return 0;
    }
};

// Opens a viewer on the SELECT; answers when its first screen is painted.
std::unique_ptr<DataController> openViewer(AlertSink& alerts, Ref<QuorvaleAdvancedConnection> c) {
    auto viewer = std::make_unique<DataController>(alerts);
    viewer->findChild<QSpinBox*>("tailField")->setValue(static_cast<int>(kRows));
    viewer->resize(800, 40 * 24);
    if (!viewer->fillselfFromDatabase(std::move(c), kSelect)) std::abort();
    viewer->viewer()->viewport()->grab();
    return viewer;
}

// What the console does for the same SELECT up to its first screen.
void consoleFirstScreen(QuorvaleAdvancedConnection& c, FILE* out) {
    c.clearCommands();
    c.makeCommand(DataViewerRules::withTail(kSelect, static_cast<int>(kRows)).c_str());
    if (!c.executeCommand()) std::abort();
    std::fputs("Data returned... calculating column widths\n\n", out);
    Ref<QVStorage> widths = c.calculateColumnWidths();
    const int columns = c.resultColumnCount();
    for (int col = 0; col < columns; ++col)
        std::fprintf(out, "%-*s ", *static_cast<const int*>(widths->elementAt(uint32_t(col))) + 1, c.resultColumnName(col));
    std::fputs("\n----\n", out);
    std::vector<std::array<char, 256>> cells(static_cast<size_t>(columns));
    for (int col = 0; col < columns; ++col) c.bindString(cells[size_t(col)].data(), col);
    for (int r = 0; r < kScreenRows && c.getRow() == 0; ++r) {
        for (int col = 0; col < columns; ++col)
            std::fprintf(out, "%-*s ", *static_cast<const int*>(widths->elementAt(uint32_t(col))) + 1,
                         cells[size_t(col)].data());
        std::fputc('\n', out);
    }
    std::fflush(out);
    c.clearResult();
}

void FirstScreen(benchmark::State& state) {
    World& w = world();
    NoAlerts alerts;
    auto viewerConnection = w.connect();
    auto consoleConnection = w.connect();
    FILE* out = std::fopen("/dev/null", "w");
    double ours = 0, peer = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::unique_ptr<DataController> viewer = openViewer(alerts, viewerConnection);
        auto t1 = Clock::now();
        consoleFirstScreen(*consoleConnection, out);
        auto t2 = Clock::now();
        ours += seconds(t1 - t0);
        peer += seconds(t2 - t1);
        // The rest of the rows are not asked for: the next statement ends them.
        viewer.reset();
        viewerConnection->clearResult();
    }
    std::fclose(out);
    double n = static_cast<double>(state.iterations());
    state.counters["viewer_ms"] = ours / n * 1e3;
    state.counters["console_ms"] = peer / n * 1e3;
    state.counters["ratio"] = ours / peer;
}

void ScrollToEnd(benchmark::State& state) {
    World& w = world();
    NoAlerts alerts;
    auto c = w.connect();
    for (auto _ : state) {
        size_t base = heapInUse();
        std::unique_ptr<DataController> viewer = openViewer(alerts, c);
        size_t firstScreen = heapInUse() - base;
        size_t peak = firstScreen;
        ResultContextModel* model = viewer->model();
        size_t steps = 0;
        while (model->canFetchMore({})) {
            model->fetchMore({});
            if (++steps % 256 == 0) peak = std::max(peak, heapInUse() - base);
        }
        size_t atEnd = heapInUse() - base;
        const double rows = static_cast<double>(model->rowCount());
        viewer.reset();
        c->clearResult();

        base = heapInUse();
        c->clearCommands();
        c->makeCommand(DataViewerRules::withTail(kSelect, static_cast<int>(kRows)).c_str());
        if (!c->executeCommand()) std::abort();
        std::vector<Dictionary> all = c->fetchResults();
        size_t holding = heapInUse() - base;
        state.counters["rows"] = rows;
        state.counters["first_screen_MB"] = double(firstScreen) / 1e6;
        state.counters["viewer_end_MB"] = double(std::max(peak, atEnd)) / 1e6;
        state.counters["viewer_B_per_row"] = double(atEnd) / rows;
        state.counters["holding_all_MB"] = double(holding) / 1e6;
        state.counters["holding_B_per_row"] = double(holding) / double(all.size());
        state.counters["ratio_end"] = double(atEnd) / double(holding);
    }
}

} // namespace

BENCHMARK(FirstScreen)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ScrollToEnd)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    world();  // before any thread: the server is a forked child
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &world();
    return 0;
}
