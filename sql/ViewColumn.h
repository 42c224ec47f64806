// One item of a view definition: either a view column (its name and the
// tokens of its expression) or a base table of the view (its name and the
// alias the view gives it).
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"

#include <cstddef>
#include <string_view>

namespace qv {

class ViewColumn final : public QVObject {
public:
    static constexpr size_t kNameSize = 50;

    // The new item holds one reference for the caller. A column takes over
    // tokenList (a list of XQToken) and frees it with its tokens.
    static ViewColumn* newWithTable(std::string_view table, std::string_view alias);
    static ViewColumn* newWithMapping(std::string_view column, QVList* tokenList);
    ViewColumn* initWithTable(std::string_view table, std::string_view alias);
    ViewColumn* initWithMapping(std::string_view column, QVList* tokenList);

    ViewColumn() = default;
    ~ViewColumn() override;

    void setMappingName(std::string_view name);
    const char* columnMapping() const noexcept { return columnMapping_; }
    QVList* tokenList() const noexcept { return tokenList_; }
    const char* tableName() const noexcept { return tableName_; }
    // The alias, or the table name when the view gave none.
    const char* tableAlias() const noexcept { return tableAlias_[0] ? tableAlias_ : tableName_; }

private:
    char columnMapping_[kNameSize + 1] = "";
    QVList* tokenList_ = nullptr;
    char tableName_[kNameSize + 1] = "";
    char tableAlias_[kNameSize + 1] = "";
};

} // namespace qv
