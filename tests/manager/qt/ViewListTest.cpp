// The application's list of open editor windows under the offscreen
// platform, against the in-process server: windows enter when they open and
// leave when they go, an unlisted one is ignored, and the windows of one
// database on one host are freed together; and the browser cells: each draws
// its class's tick image, the ordered cell ticks on a click and the dimple
// cell does not.
#include "client/Quorvale.h"
#include "manager/qt/AdminWindow.h"
#include "manager/qt/BrowserCells.h"
#include "manager/qt/DataBrowserWindows.h"
#include "manager/qt/HostPanels.h"
#include "manager/qt/QuorvaleApp.h"
#include "manager/ServedPages.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QPointer>

#include <algorithm>

using namespace qv;
using namespace qvtest;

namespace {

bool listed(OpenView* view) {
    std::vector<OpenView*> list = QuorvaleApp::viewList();
    return std::find(list.begin(), list.end(), view) != list.end();
}

// Administration windows delete themselves from a timer, builders through
// deleteLater.
void runDeferredDeletes() {
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ViewList : public ServedPages {
protected:
    void TearDown() override {
        EditDatabase::closeAll();
        runDeferredDeletes();
        ServedPages::TearDown();
    }
    // A builder as the view action opens it: deleted when it closes.
    StructController* openBuilder() {
        auto* builder = new StructController(alerts);
        builder->setAttribute(Qt::WA_DeleteOnClose);
        builder->fillselfWith(connection());
        return builder;
    }
    RecordedAlerts alerts;
};

} // namespace

TEST_F(ViewList, WindowsEnterWhenTheyOpenAndLeaveWhenTheyClose) {
    const size_t before = QuorvaleApp::viewList().size();
    QPointer<StructController> builder = openBuilder();
    EditDatabase* admin = EditDatabase::openWith(kDatabase, "127.0.0.1", connection());
    ASSERT_NE(admin, nullptr);
    EXPECT_TRUE(listed(builder));
    EXPECT_TRUE(listed(admin));
    EXPECT_EQ(QuorvaleApp::viewList().size(), before + 2);
    EXPECT_EQ(builder->viewDatabaseName(), kDatabase);

    // Opening the same database's administration again lists nothing new.
    EXPECT_EQ(EditDatabase::openWith(kDatabase, "127.0.0.1", connection()), admin);
    EXPECT_EQ(QuorvaleApp::viewList().size(), before + 2);

    builder->close();
    admin->close();
    runDeferredDeletes();
    EXPECT_TRUE(builder.isNull());
    EXPECT_EQ(QuorvaleApp::viewList().size(), before);

    // Taking out what is not listed changes nothing.
    StructController unlisted(alerts);
    QuorvaleApp::removeFromViewList(&unlisted);
    QuorvaleApp::removeFromViewList(&unlisted);
    QuorvaleApp::removeFromViewList(nullptr);
    EXPECT_EQ(QuorvaleApp::viewList().size(), before);
}

TEST_F(ViewList, TheWindowsOfOneDatabaseOnOneHostAreFreedTogether) {
    // Two administration windows of the same name on two hosts, and a
    // builder of the served database.
    EditDatabase* here = EditDatabase::openWith(kDatabase, "hostA", connection());
    QPointer<EditDatabase> there = EditDatabase::openWith(kDatabase, "hostB", connection());
    QPointer<StructController> builder = openBuilder();
    ASSERT_NE(here, nullptr);
    ASSERT_FALSE(there.isNull());
    ASSERT_NE(here, there.data());
    // A schema report of hostB, freed by its owner.
    auto report = std::make_unique<PrintSchema>("hostB");
    report->setDatabase(connection());
    auto window = std::make_unique<SchemaReportWindow>(*report);
    window->freed = [&report] { report.reset(); };
    OpenView* reportView = window.get();
    report->setView(std::move(window));
    EXPECT_TRUE(listed(reportView));

    QuorvaleApp::removeViewsUsing(kDatabase, "hostB");
    runDeferredDeletes();
    EXPECT_TRUE(there.isNull());
    EXPECT_EQ(report, nullptr);
    EXPECT_FALSE(listed(reportView));
    EXPECT_TRUE(listed(here));
    EXPECT_TRUE(listed(builder));
    EXPECT_EQ(EditDatabase::windowFor(kDatabase, "hostB"), nullptr);

    // Neither a name alone nor a host alone frees a window.
    QuorvaleApp::removeViewsUsing("other", "hostA");
    QuorvaleApp::removeViewsUsing(kDatabase, "hostC");
    runDeferredDeletes();
    EXPECT_TRUE(listed(here));

    QuorvaleApp::removeViewsUsing(builder->viewDatabaseName(), builder->viewHostName());
    runDeferredDeletes();
    EXPECT_TRUE(builder.isNull());
}

TEST_F(ViewList, TheApplicationsEndFreesEveryOpenView) {
    setenv("HOME", install.root.path().c_str(), 1);  // frames kept in the test's own settings
    QPointer<StructController> builder;
    QPointer<EditDatabase> admin;
    {
        QuorvaleApp app;
        builder = openBuilder();
        admin = EditDatabase::openWith(kDatabase, "127.0.0.1", connection());
        ASSERT_FALSE(admin.isNull());
    }
    EXPECT_TRUE(builder.isNull());
    EXPECT_TRUE(admin.isNull());
    EXPECT_TRUE(QuorvaleApp::viewList().empty());
}

namespace {

// A list of three cells, the middle one ticked, drawn through the delegate.
struct CellList {
    explicit CellList(BrowserCellDelegate* (*install)(QListWidget*)) {
        list.resize(200, 90);
        for (const char* title : {"alpha", "beta", "gamma"}) {
            auto* item = new QListWidgetItem(title, &list);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            item->setCheckState(Qt::Unchecked);
        }
        list.item(1)->setCheckState(Qt::Checked);
        delegate = install(&list);
        delegate->ticked = [this](int row) { ticks.push_back(row); };
    }
    // Whether the pixel 2 points in from the left, at the middle of a row,
    // has the colour of a solid image.
    bool showsImage(int row, QColor colour) {
        QImage shot = list.grab().toImage();
        QRect r = list.visualItemRect(list.item(row));
        return shot.pixelColor(r.left() + 4, r.center().y()) == colour;
    }
    void click(int row) { emit list.itemClicked(list.item(row)); }
    QListWidget list;
    BrowserCellDelegate* delegate;
    std::vector<int> ticks;
};

QImage solid(QColor colour) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

} // namespace

TEST(BrowserCells, EachClassDrawsItsOwnImageOnTickedCellsOnly) {
    ASSERT_FALSE(CheckOrderedBrowserCell::selectedIcon().isNull());
    ASSERT_FALSE(DimpleBrowserCell::selectedIcon().isNull());
    EXPECT_TRUE(namedImage("nothing").isNull());
    const QImage checkImage = CheckOrderedBrowserCell::selectedIcon();
    const QImage dimple = DimpleBrowserCell::selectedIcon();
    EXPECT_NE(checkImage, dimple);

    CheckOrderedBrowserCell::setSelectedIcon(solid(Qt::red));
    DimpleBrowserCell::setSelectedIcon(solid(Qt::blue));
    CellList ordered(&BrowserCellDelegate::install<CheckOrderedBrowserCell>);
    CellList dimpled(&BrowserCellDelegate::install<DimpleBrowserCell>);
    EXPECT_TRUE(ordered.showsImage(1, Qt::red));
    EXPECT_FALSE(ordered.showsImage(0, Qt::red));
    EXPECT_TRUE(dimpled.showsImage(1, Qt::blue));
    EXPECT_FALSE(dimpled.showsImage(2, Qt::blue));
    CheckOrderedBrowserCell::setSelectedIcon(checkImage);
    DimpleBrowserCell::setSelectedIcon(dimple);

    auto cell = ordered.delegate->cellFor(ordered.list.model()->index(1, 0));
    EXPECT_EQ(cell->title(), "beta");
    EXPECT_TRUE(cell->isSelected());
    EXPECT_EQ(cell->refInt, 1);
    cell->flipSelected();
    EXPECT_FALSE(cell->isSelected());
    EXPECT_FALSE(DimpleBrowserCell().isSelected());
}

TEST(BrowserCells, TheOrderedCellTicksOnAClickAndTheDimpleCellOnlyRedraws) {
    CellList ordered(&BrowserCellDelegate::install<CheckOrderedBrowserCell>);
    CellList dimpled(&BrowserCellDelegate::install<DimpleBrowserCell>);
    for (int row : {0, 1, 2}) {
        ordered.click(row);
        dimpled.click(row);
    }
    EXPECT_EQ(ordered.ticks, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(dimpled.ticks.empty());
    for (int row : {0, 1, 2})
        EXPECT_EQ(dimpled.list.item(row)->checkState(), row == 1 ? Qt::Checked : Qt::Unchecked) << row;
}
