/*
 * Adapts a result context to the calls a Qt table view makes. The model keeps its own row count,
 * since the context may hold more rows than the view has been told of. Growth is announced in
 * fetchMore as inserted rows, or in reload as a full reset when an edit has changed the count. A
 * null context gives an empty table that refuses edits.
 */
#include "manager/qt/ResultContextModel.h"
#include "manager/qt/QtText.h"

namespace qv {

ResultContextModel::ResultContextModel(Ref<QuorvaleResultContext> context, QObject* parent)
    : QAbstractTableModel(parent), context_(std::move(context)) {
    if (context_) rows_ = static_cast<int>(context_->rowCount());
}

int ResultContextModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int ResultContextModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() || !context_ ? 0 : static_cast<int>(context_->internalColumnNames().size());
}

QVariant ResultContextModel::data(const QModelIndex& index, int role) const {
    if ((role != Qt::DisplayRole && role != Qt::EditRole) || !context_ || !index.isValid()) return {};
    std::optional<std::string> v =
        context_->value(static_cast<size_t>(index.row()), static_cast<size_t>(index.column()));
    return v ? qtext(*v) : QString();
}

QVariant ResultContextModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || !context_) return {};
    const auto& names = context_->internalColumnNames();
    // Qt may ask for a section outside the columns, and an empty value is the answer it expects
    // then.
    if (section < 0 || static_cast<size_t>(section) >= names.size()) return {};
    const std::string& name = names[static_cast<size_t>(section)];
    return qtext(context_->columnNames().textOr(name, name));
}

Qt::ItemFlags ResultContextModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (context_ && index.isValid() && context_->isEditable(static_cast<size_t>(index.column())))
        f |= Qt::ItemIsEditable;
    return f;
}

bool ResultContextModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !context_ || !index.isValid()) return false;
    const size_t before = context_->rowCount();
    bool ok = context_->setValue(static_cast<size_t>(index.row()), static_cast<size_t>(index.column()),
                                 value.toString().toStdString());
    // An edit reads the rows still on the way first.
    if (context_->rowCount() != before) reload();
    if (!ok) {
        if (editRefused) editRefused(context_->message());
        return false;
    }
    emit dataChanged(index, index);
    return true;
}

bool ResultContextModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && context_ && (!context_->atEnd() || static_cast<size_t>(rows_) < context_->rowCount());
}

void ResultContextModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !context_) return;
    // The context is asked for more only once the view has caught up with it. With 256 rows
    // announced and 600 held, rows 256 to 599 are announced without a fetch.
    if (static_cast<size_t>(rows_) >= context_->rowCount()) context_->fetchMore(kFetchRows);
    const int now = static_cast<int>(context_->rowCount());
    // When the fetch brought nothing, an insert would announce a range ending before it starts,
    // which Qt does not accept.
    if (now <= rows_) return;
    beginInsertRows({}, rows_, now - 1);
    rows_ = now;
    endInsertRows();
}

void ResultContextModel::reload() {
    beginResetModel();
    rows_ = context_ ? static_cast<int>(context_->rowCount()) : 0;
    endResetModel();
}

} // namespace qv
