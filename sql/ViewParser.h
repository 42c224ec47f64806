// A view definition and the token-list rewrites that put its base tables in
// the place of the view.
//
// parseCreateView reads CREATE VIEW name [ ( titles ) ] AS SELECT items FROM
// tables [ WHERE ... ] [ GROUP BY ... ]; the definition keeps the statement
// text, which is what the views file stores (one escaped line a view).
//
// The rewrites change only the list they are given. A base table aliased c
// in a view used under the name w gets the localized alias "c_w". Column
// replacement stays inside the SELECT that names the view: a parenthesised
// sub-query and the statement around the SELECT are left alone.
//
// Threads: a definition is never changed after parseCreateView; the server's
// view list (ServerObject::viewList) is read and changed under
// ServerObject::lockViewList.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TokenSource;
class ViewColumn;
class XQToken;

class ViewParser final : public QVObject {
public:
    // Rounds of view replacement a statement gets at most: a definition that
    // refers to itself (through views loaded from an old file) stops there.
    static constexpr int kMaxRewriteDepth = 16;

    ViewParser() = default;
    ~ViewParser() override;

    // index stands at the CREATE VIEW token; this with the definition filled,
    // or nil (after a "SQL ERROR" message to the source's client, except when
    // the first token is not CREATE VIEW).
    ViewParser* parseCreateView(int32_t& index, TokenSource& source);

    const char* viewName() const noexcept;
    const char* storeSQL() const noexcept { return storeSQL_.c_str(); }
    const QVList& selectList() const noexcept { return selectList_; }
    const QVList& tableList() const noexcept { return tableList_; }
    const QVList& constraintList() const noexcept { return constraintList_; }
    const QVList& groupbyList() const noexcept { return groupbyList_; }

    // A new token list (the caller frees list and tokens) of the SELECT the
    // view stands for.
    QVList* testSelectForView() const;

    // Rewrites one occurrence of the view per SELECT scanned; true when the
    // list changed (callers repeat until false).
    bool replaceViewsForSelect(QVList* tokens) const;
    // UPDATE view SET ... and DELETE FROM view ...: 1 when the list was
    // rewritten into a statement over one base table, else 0 and the list is
    // unchanged. Refused (0): SET columns of more than one base table, a
    // DELETE through a view of several tables.
    int32_t replaceViewsForUpdate(QVList* tokens) const;

    // Helpers, public for the rewrites' tests.
    bool isViewAlias(std::string_view name) const;
    const ViewColumn* tableFromViewAlias(std::string_view name) const;
    const QVList* getReplacementListFor(std::string_view name) const;
    // Copies with base-table aliases localized to alias_name (nil when an
    // alias is not followed by "." and a label); the update form drops the
    // alias and its ".".
    QVList* copyAndLocalizeTokens(const QVList* tokens, std::string_view name) const;
    QVList* copyAndLocalizeUpdateTokens(const QVList* tokens) const;

    // Every view of the list rewritten into the statement, at most
    // kMaxRewriteDepth rounds. The caller holds the view-list lock.
    static void replaceAllViews(QVList* tokens, const QVList* views);
    // The view of the list with exactly that name; nil. View-list lock held.
    static ViewParser* findView(const QVList* views, std::string_view name);
    // Whether a view named name, defined over tables, would reach itself
    // through the views of the list. View-list lock held.
    static bool refersToItself(const QVList* views, std::string_view name, const QVList& tables);

    // The views file: one line a view, its statement escaped with the
    // command log's line escape (line breaks and backslashes survive). The
    // caller holds the view-list lock.
    static std::vector<std::string> viewFileLines(const QVList* views);
    // The statement of one line of the views file; nothing for a line that
    // is not a CREATE VIEW statement, which loading must skip.
    static std::optional<std::string> statementOfViewLine(std::string_view line);

private:
    bool checkForView(QVList* tokens, uint32_t position, uint32_t scopeStart, bool isFirst) const;
    void replaceSelectReferencesToView(QVList* tokens, std::string_view alias, uint32_t scopeStart,
                                       bool isFirst) const;
    void includeConstraintsIn(QVList* tokens, std::string_view alias, uint32_t scopeStart) const;
    void includeGroupByIn(QVList* tokens, std::string_view alias, uint32_t scopeStart) const;
    QVList* localizedCopy(const QVList* tokens, const std::string_view* name) const;
    void mergeClause(QVList* tokens, std::string_view alias, uint32_t scopeStart, const QVList& clause,
                     int32_t keyword, int32_t joiner) const;
    std::string localizedName(std::string_view tableAlias, std::string_view name) const;
    void error(TokenSource& source, const char* text) const;

    XQToken* viewName_ = nullptr;
    QVList selectList_;
    QVList tableList_;
    QVList constraintList_;
    QVList groupbyList_;
    std::string storeSQL_;
};

} // namespace qv
