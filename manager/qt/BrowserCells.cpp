/*
 * Draws the query builder's list items as cells and turns item clicks into cell behaviour. A cell
 * is a short-lived copy: the delegate fills one from the item's text, check state and order number
 * for each paint or click, then drops it. A click therefore changes only the copy, and the ticked
 * callback has to carry the change into the list. The tick images are shared by all cells of a
 * class.
 */
#include "manager/qt/BrowserCells.h"

#include <QApplication>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {

// The tick and the knob use fixed coordinates inside this square, so another size needs new
// coordinates.
constexpr int kImageSize = 12;

QImage blankImage() {
    QImage image(kImageSize, kImageSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Loaded at first use and kept for the process, as the classes' own.
QImage& checkIcon() {
    static QImage image = namedImage("checkImage");
    return image;
}

QImage& dimpleIcon() {
    static QImage image = namedImage("dimple_nib");
    return image;
}

} // namespace

QImage namedImage(const std::string& name) {
    if (name == "checkImage") {
        QImage image = blankImage();
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(2, 6.5);
        tick.lineTo(5, 9.5);
        tick.lineTo(10, 2.5);
        p.drawPath(tick);
        return image;
    }
    if (name == "dimple_nib") {
        // A small sunken knob: dark rim, lighter floor.
        QImage image = blankImage();
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
        p.setBrush(QColor(0x80, 0x80, 0x80));
        p.drawEllipse(QRectF(2.5, 2.5, 7, 7));
        return image;
    }
    return {};
}

void BrowserCell::drawLeaf(QPainter& painter, const QRect& frame, const QPalette& palette) const {
    painter.save();
    painter.fillRect(frame, palette.color(QPalette::Base));
    const QImage& image = tickImage();
    // Room for the image is kept whether or not the cell is ticked, so titles do not shift on a
    // click. With a 12 pixel image and a frame starting at 0, the text starts at 5 + 36 / 2 = 23;
    // with a null image it starts at 5.
    const int textLeft = frame.left() + 5 + (image.width() * 3) / 2;
    QRect clip = frame.adjusted(0, 0, -12, 0);
    painter.setClipRect(clip);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(textLeft, frame.bottom() - 3), QString::fromStdString(title_));
    // The clip is only for the title; the image is drawn without it.
    painter.setClipping(false);
    if (selected_ && !image.isNull())
        painter.drawImage(QPoint(frame.left() + 2, frame.top() + (frame.height() - image.height()) / 2), image);
    painter.restore();
}

const QImage& CheckOrderedBrowserCell::selectedIcon() { return checkIcon(); }
void CheckOrderedBrowserCell::setSelectedIcon(const QImage& image) { checkIcon() = image; }

const QImage& DimpleBrowserCell::selectedIcon() { return dimpleIcon(); }
void DimpleBrowserCell::setSelectedIcon(const QImage& image) { dimpleIcon() = image; }

BrowserCellDelegate::BrowserCellDelegate(CellMaker makeCell, QListWidget* list)
    : QStyledItemDelegate(list), makeCell_(std::move(makeCell)) {
    list->setItemDelegate(this);
    // The list is the delegate's parent and the delegate is the connection's context, so neither
    // outlives the other's use.
    QObject::connect(list, &QListWidget::itemClicked, this, [this, list](QListWidgetItem* item) {
        if (!item) return;
        const QModelIndex index = list->indexFromItem(item);
        std::unique_ptr<BrowserCell> cell = cellFor(index);
        const bool before = cell->isSelected();
        cell->leafClick();
        // Compares the tick before and after, so a cell whose leafClick does nothing never calls
        // ticked. The item's check state is still the old one here; the callback must update it
        // before the redraw below shows the change.
        if (cell->isSelected() != before && ticked) ticked(index.row());
        list->viewport()->update(list->visualItemRect(item));
    });
}

std::unique_ptr<BrowserCell> BrowserCellDelegate::cellFor(const QModelIndex& index) const {
    std::unique_ptr<BrowserCell> cell = makeCell_();
    cell->setTitle(index.data(Qt::DisplayRole).toString().toStdString());
    // An item without a check state gives 0, which reads as unticked; a partial check also counts
    // as unticked.
    cell->setSelected(index.data(Qt::CheckStateRole).toInt() == Qt::Checked);
    cell->refInt = index.row();
    // Only the numbered cell class reads the order number, which the builder stores under
    // Qt::UserRole; a missing value gives 0.
    if (auto* ordered = dynamic_cast<CheckOrderedBrowserCell*>(cell.get()))
        ordered->orderNumber = index.data(Qt::UserRole).toInt();
    return cell;
}

void BrowserCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // The platform's interior first (focus and hover frames), then the cell.
    QStyleOptionViewItem interior = option;
    initStyleOption(&interior, index);
    interior.text.clear();
    interior.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    const QWidget* widget = option.widget;
    // An option may come without a widget, in which case the application's style is used.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &interior, painter, widget);
    cellFor(index)->drawLeaf(*painter, option.rect, option.palette);
}

} // namespace qv
