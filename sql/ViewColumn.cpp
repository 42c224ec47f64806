/*
 * Builds the two kinds of view item, a table with its name and alias or a column with its mapping
 * name and token list, and frees the list a column owns.
 */
#include "sql/ViewColumn.h"

#include "core/Locks.h"
#include "core/Text.h"

namespace qv {

ViewColumn* ViewColumn::newWithTable(std::string_view table, std::string_view alias) {
    return (new ViewColumn)->initWithTable(table, alias);
}

ViewColumn* ViewColumn::newWithMapping(std::string_view column, QVList* tokenList) {
    return (new ViewColumn)->initWithMapping(column, tokenList);
}

ViewColumn* ViewColumn::initWithTable(std::string_view table, std::string_view alias) {
    copyLimited(tableName_, sizeof tableName_, table);
    copyLimited(tableAlias_, sizeof tableAlias_, alias);
    return this;
}

ViewColumn* ViewColumn::initWithMapping(std::string_view column, QVList* tokenList) {
    copyLimited(columnMapping_, sizeof columnMapping_, column);
    tokenList_ = tokenList;
    return this;
}

void ViewColumn::setMappingName(std::string_view name) { copyLimited(columnMapping_, sizeof columnMapping_, name); }

ViewColumn::~ViewColumn() {
    // Table items hold no list. A column's tokens are freed first, while the list that leads to
    // them still exists.
    if (!tokenList_) return;
    tokenList_->freeObjects();
    tokenList_->release();
}

} // namespace qv
