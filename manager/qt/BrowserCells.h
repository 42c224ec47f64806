// The cells of the query builder's column browser: a leaf cell shows its
// title and, when ticked, the tick image of its class. Two classes share the
// drawing and differ in their image and in what a click does:
//  - CheckOrderedBrowserCell ("checkImage"): a click turns the tick over;
//  - DimpleBrowserCell ("dimple_nib"): a click only redraws.
// The cells are views of list items (the title is the item's text, the tick
// its check state, refInt its row); BrowserCellDelegate draws a list's items
// through them and turns clicks into the cell's behaviour. Where ticks are
// numbered (the builder's tick order) the builder's rules do it
// (manager/DataBrowser.h): a cell only reports that its tick turned over.
// GUI thread only (the class-wide images are unguarded).
#pragma once

#include <QImage>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <string>

class QListWidget;
class QPainter;

namespace qv {

class BrowserCell {
public:
    // Starts unticked, untitled.
    BrowserCell() = default;
    virtual ~BrowserCell() = default;

    // The cell's string value.
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    void flipSelected() { selected_ = !selected_; }

    // What a click on the leaf cell does before the redraw.
    virtual void leafClick() = 0;
    // The class-wide tick image.
    virtual const QImage& tickImage() const = 0;

    // Draws the leaf cell into frame: the control background, the title in
    // black clipped 12 points short of the right edge, starting 5 points
    // plus one and a half image widths from the left, its baseline 3 points
    // above the bottom; a ticked cell then its image 2 points from the left,
    // centred vertically.
    void drawLeaf(QPainter& painter, const QRect& frame, const QPalette& palette) const;

    const void* refObject = nullptr;  // not used by the builder
    int refInt = 0;                   // the row

private:
    std::string title_;
    bool selected_ = false;
};

class CheckOrderedBrowserCell final : public BrowserCell {
public:
    static const QImage& selectedIcon();
    static void setSelectedIcon(const QImage& image);

    void leafClick() override { flipSelected(); }
    const QImage& tickImage() const override { return selectedIcon(); }

    int orderNumber = 0;  // the tick's place in the tick order, 0 unticked
};

class DimpleBrowserCell final : public BrowserCell {
public:
    static const QImage& selectedIcon();
    static void setSelectedIcon(const QImage& image);

    void leafClick() override {}
    const QImage& tickImage() const override { return selectedIcon(); }
};

// The images the cells load by name: "checkImage" and "dimple_nib" (drawn
// here: the application ships no image files). A null image for any other.
QImage namedImage(const std::string& name);

// Draws every item of a list as a leaf cell made by makeCell, and runs the
// cell's click on each item click; ticked(row) is told when the click
// turned the cell's tick over. The list owns the delegate.
class BrowserCellDelegate : public QStyledItemDelegate {
public:
    using CellMaker = std::function<std::unique_ptr<BrowserCell>()>;
    BrowserCellDelegate(CellMaker makeCell, QListWidget* list);

    template <class Cell>
    static BrowserCellDelegate* install(QListWidget* list) {
        return new BrowserCellDelegate([] { return std::make_unique<Cell>(); }, list);
    }

    // The cell of an item as it stands.
    std::unique_ptr<BrowserCell> cellFor(const QModelIndex& index) const;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    std::function<void(int row)> ticked;

private:
    CellMaker makeCell_;
};

} // namespace qv
