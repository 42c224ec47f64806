// The table model over a result context: rows are fetched from the context
// as the view scrolls to them (canFetchMore / fetchMore), so a view over a
// large result holds only the rows shown so far; cells of a table whose
// "_rowid" is in the result are editable, and an edit is written through
// the context (LOCK RECORD, UPDATE by row id). GUI thread only.
#pragma once

#include "client/Quorvale.h"

#include <QAbstractTableModel>

#include <functional>
#include <string>

namespace qv {

class ResultContextModel : public QAbstractTableModel {
public:
    // Rows taken from the context per fetch.
    static constexpr size_t kFetchRows = 256;

    explicit ResultContextModel(Ref<QuorvaleResultContext> context, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    QuorvaleResultContext* context() const { return context_.get(); }
    // The rows or columns of the context changed (insert, delete).
    void reload();
    // Told the server's text when an edit was refused.
    std::function<void(const std::string&)> editRefused;

private:
    Ref<QuorvaleResultContext> context_;
    int rows_ = 0;  // rows the view knows of
};

} // namespace qv
