/*
 * Turns a CREATE VIEW statement into lists of columns, tables, conditions and grouping tokens,
 * then uses those lists to rewrite other statements so that they name base tables. A parser must
 * have parsed its view before it can rewrite anything. replaceAllViews drives the work: for each
 * view it tries the UPDATE or DELETE form first, then expands the view in the FROM lists of
 * SELECTs, giving each base table an alias that ends in the view's own alias. Everything is edited
 * in place in one token list, so indexes shift with each insertion and removal.
 */
#include "sql/ViewParser.h"

#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "sql/TokenNumbers.h"
#include "sql/TokenSource.h"
#include "sql/ViewColumn.h"
#include "sql/XQToken.h"
#include "sql/XQTokenize.h"

#include <cstring>
#include <utility>

namespace qv {

namespace {

// One token as the source handed it out. A select item is collected as a run of these, because its
// name can depend on its third token.
struct Read {
    int32_t number;
    std::string text;
};

// Nil past the end, which makes numberAt answer 0 and textAt an empty text there. Tests for
// patterns such as label, period, label can therefore look ahead without checking the length.
XQToken* at(const QVList* list, uint32_t i) {
    return i < list->count() ? static_cast<XQToken*>(list->objectAt(i)) : nullptr;
}

int32_t numberAt(const QVList* list, uint32_t i) {
    XQToken* t = at(list, i);
    return t ? t->tokenValue() : 0;
}

// The answer refers to text it does not own. Copy it into a string before removing the token, as
// checkForView does with the alias.
std::string_view textAt(const QVList* list, uint32_t i) {
    XQToken* t = at(list, i);
    if (!t) return {};
    return t->hasOwnText() ? t->ownText() : std::string_view(t->tokenString());
}

bool isLabel(const QVList* list, uint32_t i) { return numberAt(list, i) == tok::Label; }

// A token made from what a source handed out: keywords keep no own text.
XQToken* makeToken(int32_t number, std::string_view text) {
    // The probe has no own text, so its tokenString is what the number alone yields. Text equal to
    // that need not be stored, since textAt falls back to the same string; a label's name differs
    // and is kept.
    XQToken probe(number, "", 0);
    if (text == probe.tokenString()) return XQToken::createToken(number, "", 0);
    return XQToken::createToken(number, text, 0);
}

XQToken* copyToken(const XQToken* t) { return XQToken::createToken(t->tokenValue(), t->ownText(), t->charPosition()); }

// Moves i past the new token, so that a series of calls with the same index lays tokens down in
// reading order. A nil token leaves both list and index alone.
void insertToken(QVList* list, uint32_t& i, XQToken* t) {
    if (!t) return;
    list->insertObject(t, i);
    ++i;
}

void insertLabel(QVList* list, uint32_t& i, std::string_view text) { insertToken(list, i, XQToken::createToken(tok::Label, text, 0)); }
void insertKeyword(QVList* list, uint32_t& i, int32_t number) { insertToken(list, i, XQToken::createToken(number, "", 0)); }

// Inserts the tokens of from at i (i advanced past them); from is emptied
// and freed.
void insertAll(QVList* list, uint32_t& i, QVList* from) {
    if (!from) return;
    for (uint32_t k = 0; k < from->count(); ++k) insertToken(list, i, static_cast<XQToken*>(from->objectAt(k)));
    from->release();
}

void removeAt(QVList* list, uint32_t i) {
    if (QVObject* t = list->removeObjectAt(i)) t->release();
}

void freeTokens(QVList& list) { list.freeObjects(); }

// Skips a parenthesised group starting at the "(" at i; answers the index
// after its ")" (or the end).
uint32_t skipGroup(const QVList* list, uint32_t i) {
    // For ( a ( b ) c ) starting at index 4 the depth runs 1, 2, 1, 0 and the answer is 11.
    int depth = 0;
    for (; i < list->count(); ++i) {
        const int32_t n = numberAt(list, i);
        if (n == tok::LeftParen) ++depth;
        if (n == tok::RightParen && --depth == 0) return i + 1;
    }
    return i;
}

bool startsSubquery(const QVList* list, uint32_t i) {
    return numberAt(list, i) == tok::LeftParen && numberAt(list, i + 1) == tok::Select;
}

// The end of the SELECT whose keyword stands at scopeStart: the ")" that
// closes it, or the end of the list.
uint32_t scopeEnd(const QVList* list, uint32_t scopeStart) {
    // The test reads depth before lowering it. In SELECT f ( a ) FROM t ) the first ")" sees 1 and
    // closes the call; the second sees 0, so it belongs to whatever encloses the SELECT.
    int depth = 0;
    for (uint32_t i = scopeStart + 1; i < list->count(); ++i) {
        const int32_t n = numberAt(list, i);
        if (n == tok::LeftParen) ++depth;
        if (n == tok::RightParen && depth-- == 0) return i;
    }
    return list->count();
}

// The FROM of the SELECT at scopeStart, at its own level; nothing.
std::optional<uint32_t> fromOfScope(const QVList* list, uint32_t scopeStart) {
    const uint32_t end = scopeEnd(list, scopeStart);
    for (uint32_t i = scopeStart + 1; i < end;) {
        const int32_t n = numberAt(list, i);
        if (n == tok::From) return i;
        // Jumping over a whole group keeps the FROM of a sub-query in the select list from being
        // taken for this SELECT's own.
        i = n == tok::LeftParen ? skipGroup(list, i) : i + 1;
    }
    return std::nullopt;
}

} // namespace

// The four lists are members and go by themselves; only the items they hold have to be freed here.
// The name is nil when no view name was ever read.
ViewParser::~ViewParser() {
    if (viewName_) viewName_->release();
    freeTokens(selectList_);
    freeTokens(tableList_);
    freeTokens(constraintList_);
    freeTokens(groupbyList_);
}

const char* ViewParser::viewName() const noexcept { return viewName_ ? viewName_->cString() : ""; }

// The backslashes in the prefix stop the compiler from reading two question marks and a quote as a
// trigraph; the user sees plain question marks.
void ViewParser::error(TokenSource& source, const char* text) const {
    // The parser knows no token position of the statement; the prefix keeps
    // the shape every statement error has.
    std::string message = std::string("[position ?\?\?, near '?\?\?'] ") + text;
    ServerObject::messageNotify(message.c_str(), "SQL ERROR", source.clientConnection());
}

// Answers this parser, or nil on failure, when the name and lists may already be partly filled. A
// statement that is no CREATE VIEW gives nil without a message. A bad column name after a period
// and a missing table name are reported, but parsing goes on after them.
ViewParser* ViewParser::parseCreateView(int32_t& index, TokenSource& source) {
    std::string text;
    if (source.nextToken(index, text) != tok::CreateView) return nullptr;
    if (source.nextToken(index, text) != tok::Label) {
        error(source, "Label expected for view name but not found.");
        return nullptr;
    }
    viewName_ = XQToken::createToken(tok::Label, text, 0);

    std::vector<std::string> titles;
    // The column titles are optional, so the next token is read through a copy of the index.
    // Unless it is "(", index stays put and the same token is read again as AS.
    int32_t probe = index;
    int32_t n = source.nextToken(probe, text);
    if (n == tok::LeftParen) {
        index = probe;
        for (;;) {
            if (source.nextToken(index, text) != tok::Label) {
                error(source, "Label expected for view column name but not found.");
                return nullptr;
            }
            titles.push_back(text);
            n = source.nextToken(index, text);
            if (n == tok::RightParen) break;
            if (n != tok::Comma) {
                error(source, "Paren or comma expected but not found.");
                return nullptr;
            }
        }
    }
    if (source.nextToken(index, text) != tok::As) {
        error(source, "AS expected but not found.");
        return nullptr;
    }
    if (source.nextToken(index, text) != tok::Select) {
        error(source, "SELECT expected but not found.");
        return nullptr;
    }

    // Select items: each up to the next "," or FROM, parentheses or not.
    for (;;) {
        std::vector<Read> item;
        for (;;) {
            n = source.nextToken(index, text);
            if (n == 0 || n == tok::Comma || n == tok::From) break;
            item.push_back({n, text});
        }
        if (!item.empty()) {
            // The name comes from the item's first tokens: "price * 2" is called price, "o.price"
            // is called price, and "total = price * 2" is called total and keeps only the tokens
            // after the equal sign. An item that starts with no label is called derived.
            std::string name = "derived";
            size_t first = 0;
            bool keep = true;
            if (item[0].number == tok::Label) {
                name = item[0].text;
                if (item.size() > 1 && item[1].number == tok::Period) {
                    if (item.size() > 2 && item[2].number == tok::Label) {
                        name = item[2].text;
                    } else {
                        error(source, "View column name expected but not found.");
                        keep = false;
                    }
                } else if (item.size() > 1 && item[1].number == tok::Equal) {
                    first = 2;
                }
            }
            if (keep) {
                // Titles are matched by the number of columns kept so far, so an empty or refused
                // item uses none up. With titles (a, b) the third column keeps the name found
                // above.
                const size_t kept = selectList_.count();
                if (kept < titles.size()) name = titles[kept];
                auto* tokens = new QVList;
                for (size_t k = first; k < item.size(); ++k) tokens->addObject(makeToken(item[k].number, item[k].text));
                selectList_.addObject(ViewColumn::newWithMapping(name, tokens));
            }
        }
        if (n == tok::From) break;
        if (n == 0) {
            error(source, "FROM expected but not found.");
            return nullptr;
        }
    }

    // Tables: a name and an optional alias, separated by ",".
    for (;;) {
        n = source.nextToken(index, text);
        if (n != tok::Label) {
            error(source, "Label view column name expected but not found.");
            // Resynchronises after a bad table: a comma leads to the next table, a clause keyword
            // or the end leaves the loop with n already read, as the normal exit does.
            while (n != 0 && n != tok::Comma && n != tok::Where && n != tok::GroupBy && n != tok::OrderBy)
                n = source.nextToken(index, text);
            if (n == tok::Comma) continue;
            break;
        }
        std::string table = text;
        std::string alias;
        // Looks one token ahead, since a label here is the alias while a comma or keyword belongs
        // to the next step. Only an alias moves index at this point.
        probe = index;
        n = source.nextToken(probe, text);
        if (n == tok::Label) {
            alias = text;
            index = probe;
            n = source.nextToken(probe, text);
        }
        tableList_.addObject(ViewColumn::newWithTable(table, alias));
        // Reads the peeked token again, this time through index, so that on leaving the loop n is
        // the clause keyword and index stands just after it.
        if (n != tok::Comma) {
            n = source.nextToken(index, text);
            break;
        }
        index = probe;
    }

    // n is the token after the tables (already read).
    if (n == tok::Where) {
        // The word WHERE itself is not stored. mergeClause either supplies it or joins these
        // tokens to a WHERE the statement already has.
        for (;;) {
            n = source.nextToken(index, text);
            if (n == 0 || n == tok::OrderBy || n == tok::GroupBy) break;
            constraintList_.addObject(makeToken(n, text));
        }
    }
    if (n == tok::GroupBy) {
        for (;;) {
            n = source.nextToken(index, text);
            if (n == 0 || n == tok::OrderBy) break;
            groupbyList_.addObject(makeToken(n, text));
        }
    }
    // An ORDER BY of a view and everything after it are not kept.
    storeSQL_ = source.sqlData() ? source.sqlData() : "";
    return this;
}

// Rebuilds the view's own query from the stored lists, for the caller to own. Tokens are copied,
// so the definition stays intact whatever is done to the result. Column titles do not appear, and
// a table without an alias is written twice, as in "orders orders".
QVList* ViewParser::testSelectForView() const {
    auto* list = new QVList;
    list->addObject(XQToken::createToken(tok::Select, "", 0));
    for (uint32_t i = 0; i < selectList_.count(); ++i) {
        if (i) list->addObject(XQToken::createToken(tok::Comma, "", 0));
        const QVList* tokens = static_cast<ViewColumn*>(selectList_.objectAt(i))->tokenList();
        for (uint32_t k = 0; tokens && k < tokens->count(); ++k) list->addObject(copyToken(at(tokens, k)));
    }
    list->addObject(XQToken::createToken(tok::From, "", 0));
    for (uint32_t i = 0; i < tableList_.count(); ++i) {
        if (i) list->addObject(XQToken::createToken(tok::Comma, "", 0));
        auto* t = static_cast<ViewColumn*>(tableList_.objectAt(i));
        list->addObject(XQToken::createToken(tok::Label, t->tableName(), 0));
        list->addObject(XQToken::createToken(tok::Label, t->tableAlias(), 0));
    }
    if (constraintList_.count()) {
        list->addObject(XQToken::createToken(tok::Where, "", 0));
        for (uint32_t k = 0; k < constraintList_.count(); ++k) list->addObject(copyToken(at(&constraintList_, k)));
    }
    if (groupbyList_.count()) {
        list->addObject(XQToken::createToken(tok::GroupBy, "", 0));
        for (uint32_t k = 0; k < groupbyList_.count(); ++k) list->addObject(copyToken(at(&groupbyList_, k)));
    }
    return list;
}

// Compares with the effective alias, which is the table name where the view gave no alias.
bool ViewParser::isViewAlias(std::string_view name) const {
    for (uint32_t i = 0; i < tableList_.count(); ++i)
        if (name == static_cast<ViewColumn*>(tableList_.objectAt(i))->tableAlias()) return true;
    return false;
}

// An unknown name answers the first table. replaceViewsForUpdate passes the first label of a
// column's expression, which is a table alias in "o.price" but a column name in plain "price"; the
// latter is thus counted to the first table. Nil only when the view has no tables.
const ViewColumn* ViewParser::tableFromViewAlias(std::string_view name) const {
    for (uint32_t i = 0; i < tableList_.count(); ++i) {
        auto* t = static_cast<ViewColumn*>(tableList_.objectAt(i));
        if (name == t->tableAlias()) return t;
    }
    return tableList_.count() ? static_cast<ViewColumn*>(tableList_.objectAt(0)) : nullptr;
}

// The expression behind a view column, still owned by the view: copy it before placing it in a
// statement. The first column of that name wins, and an unknown name gives nil.
const QVList* ViewParser::getReplacementListFor(std::string_view name) const {
    for (uint32_t i = 0; i < selectList_.count(); ++i) {
        auto* c = static_cast<ViewColumn*>(selectList_.objectAt(i));
        if (name == c->columnMapping()) return c->tokenList();
    }
    return nullptr;
}

// Table alias o in a view used under the alias x becomes o_x. Two uses of one view in a statement
// thus get different table aliases, as long as their own aliases differ.
std::string ViewParser::localizedName(std::string_view tableAlias, std::string_view name) const {
    // Cut to what a label of the tokenizer holds at most.
    std::string out = std::string(tableAlias) + "_" + std::string(name);
    if (out.size() > 2 * ViewColumn::kNameSize + 1) out.resize(2 * ViewColumn::kNameSize + 1);
    return out;
}

QVList* ViewParser::copyAndLocalizeTokens(const QVList* tokens, std::string_view name) const {
    return localizedCopy(tokens, &name);
}

QVList* ViewParser::copyAndLocalizeUpdateTokens(const QVList* tokens) const { return localizedCopy(tokens, nullptr); }

// A nil name selects the update form. With name x the tokens "o . price" come out as "o_x .
// price", in the update form as "price". Labels that are no table alias of the view are copied
// unchanged, and a nil input gives an empty list.
QVList* ViewParser::localizedCopy(const QVList* tokens, const std::string_view* name) const {
    auto* out = new QVList;
    for (uint32_t i = 0; tokens && i < tokens->count(); ++i) {
        const XQToken* t = at(tokens, i);
        if (t->tokenValue() == tok::Label && isViewAlias(textAt(tokens, i))) {
            // An alias has to be followed by a period and a label. Otherwise the partial copy is
            // freed and the answer is nil, which callers must tell apart from an empty list.
            if (numberAt(tokens, i + 1) != tok::Period || !isLabel(tokens, i + 2)) {
                out->freeObjects();
                out->release();
                return nullptr;
            }
            // The update form keeps the field label alone.
            if (name) {
                out->addObject(XQToken::createToken(tok::Label, localizedName(textAt(tokens, i), *name), 0));
                out->addObject(copyToken(at(tokens, i + 1)));
            }
            out->addObject(copyToken(at(tokens, i + 2)));
            // The loop's own increment adds the third step past alias, period and column.
            i += 2;
            continue;
        }
        out->addObject(copyToken(t));
    }
    return out;
}

// --- The SELECT rewrite --------------------------------------------------

bool ViewParser::replaceViewsForSelect(QVList* tokens) const {
    if (!tokens) return false;
    bool changed = false;
    uint32_t pos = 0;
    for (;;) {
        uint32_t scope = pos;
        while (scope < tokens->count() && numberAt(tokens, scope) != tok::Select) ++scope;
        if (scope >= tokens->count()) return changed;
        const std::optional<uint32_t> from = fromOfScope(tokens, scope);
        // A SELECT without a FROM has no table to replace, so the search moves on to the next
        // SELECT keyword.
        if (!from) {
            pos = scope + 1;
            continue;
        }
        // Every SELECT's FROM list starts with its first item.
        bool first = true;
        uint32_t item = *from + 1;
        bool replaced = false;
        for (;;) {
            // A replacement changes the length of the list, so the scan of this FROM list stops
            // instead of going on with an outdated item index.
            if (checkForView(tokens, item, scope, first)) {
                changed = replaced = true;
                break;
            }
            first = false;
            // Steps over the table name and its alias to the next comma. A clause keyword, a
            // parenthesis or the end finishes the FROM list for this scan.
            int32_t n = numberAt(tokens, item);
            while (n != 0 && n != tok::Comma && n != tok::Where && n != tok::OrderBy && n != tok::GroupBy &&
                   n != tok::RightParen && n != tok::LeftParen)
                n = numberAt(tokens, ++item);
            if (n != tok::Comma) break;
            ++item;
        }
        (void)replaced;
        pos = *from + 1;
    }
}

// Expands the view if its name stands at position. For a view over "customers c, orders o", the
// item "v x" becomes "customers c_x, orders o_x"; without an alias the view's name serves as
// suffix, giving c_v and o_v.
bool ViewParser::checkForView(QVList* tokens, uint32_t position, uint32_t scopeStart, bool isFirst) const {
    if (!isLabel(tokens, position) || textAt(tokens, position) != viewName()) return false;
    std::string alias = viewName();
    if (isLabel(tokens, position + 1)) {
        alias = std::string(textAt(tokens, position + 1));
        // The alias goes before the name, because removing the name first would shift the alias to
        // another index.
        removeAt(tokens, position + 1);
    }
    removeAt(tokens, position);
    uint32_t i = position;
    for (uint32_t k = 0; k < tableList_.count(); ++k) {
        auto* t = static_cast<ViewColumn*>(tableList_.objectAt(k));
        if (k) insertKeyword(tokens, i, tok::Comma);
        insertLabel(tokens, i, t->tableName());
        insertLabel(tokens, i, localizedName(t->tableAlias(), alias));
    }
    // References are replaced before the view's own clauses are merged in. The other way round,
    // bare column names in the merged condition would be looked up as view columns. scopeStart
    // lies before all the edits and stays valid throughout.
    replaceSelectReferencesToView(tokens, alias, scopeStart, isFirst);
    includeConstraintsIn(tokens, alias, scopeStart);
    includeGroupByIn(tokens, alias, scopeStart);
    return true;
}

// Replaces view columns in one SELECT by their expressions. If total stands for o.price * o.qty,
// then "x.total" becomes "o_x.price * o_x.qty". Names without a table are taken as columns of the
// view only when it is the first item of the FROM list.
void ViewParser::replaceSelectReferencesToView(QVList* tokens, std::string_view alias, uint32_t scopeStart,
                                               bool isFirst) const {
    const std::string aliasText(alias);
    const std::string name = viewName();
    int depth = 0;
    uint32_t i = scopeStart + 1;
    while (i < tokens->count()) {
        const int32_t n = numberAt(tokens, i);
        if (startsSubquery(tokens, i)) {
            // A sub-query's names are its own.
            i = skipGroup(tokens, i);
            continue;
        }
        if (n == tok::LeftParen) ++depth;
        if (n == tok::RightParen && depth-- == 0) return;  // the end of this SELECT
        // The FROM list holds table names and aliases, including those checkForView has just
        // inserted, so no label in it may be read as a column.
        if (n == tok::From) {
            while (i < tokens->count()) {
                const int32_t m = numberAt(tokens, i);
                if (m == tok::Where || m == tok::GroupBy || m == tok::OrderBy || m == tok::RightParen) break;
                i = m == tok::LeftParen ? skipGroup(tokens, i) : i + 1;
            }
            continue;
        }
        if (n != tok::Label) {
            ++i;
            continue;
        }
        const std::string label(textAt(tokens, i));
        const bool dotted = numberAt(tokens, i + 1) == tok::Period;
        std::string column;
        if (label == aliasText || label == name) {
            if (!dotted || !isLabel(tokens, i + 2)) return;
            column = std::string(textAt(tokens, i + 2));
            // Three removals at the same index take out the alias, the period and the column,
            // since the list closes up after each one.
            removeAt(tokens, i);
            removeAt(tokens, i);
            removeAt(tokens, i);
        } else if (isFirst && !dotted) {
            column = label;
            removeAt(tokens, i);
        } else {
            // A name such as "other.col" is passed as a whole; stepping by one would present col
            // as a name without a table on a later turn.
            i += dotted ? 3 : 1;
            continue;
        }
        // i ends up behind the inserted expression, so it is not examined again. A column whose
        // expression is its own bare name would otherwise be replaced without end.
        insertAll(tokens, i, copyAndLocalizeTokens(getReplacementListFor(column), alias));
    }
}

void ViewParser::includeConstraintsIn(QVList* tokens, std::string_view alias, uint32_t scopeStart) const {
    mergeClause(tokens, alias, scopeStart, constraintList_, tok::Where, tok::And);
}

void ViewParser::includeGroupByIn(QVList* tokens, std::string_view alias, uint32_t scopeStart) const {
    mergeClause(tokens, alias, scopeStart, groupbyList_, tok::GroupBy, tok::Comma);
}

// Adds a view clause to the SELECT, with its aliases localized. If the view has "o.open = 1" and
// is used as x, then "WHERE a = 2" becomes "WHERE o_x.open = 1 AND a = 2". A GROUP BY is merged
// the same way with a comma as joiner. A view without the clause changes nothing.
void ViewParser::mergeClause(QVList* tokens, std::string_view alias, uint32_t scopeStart, const QVList& clause,
                             int32_t keyword, int32_t joiner) const {
    if (!clause.count()) return;
    QVList* copy = copyAndLocalizeTokens(&clause, alias);
    if (!copy) return;
    // The stop: the clause's keyword, or a later clause (a WHERE stops at
    // GROUP BY and ORDER BY, a GROUP BY at ORDER BY), at the SELECT's own
    // level; the ")" that closes the SELECT; the end.
    int depth = 0;
    uint32_t i = scopeStart + 1;
    for (; i < tokens->count(); ++i) {
        const int32_t n = numberAt(tokens, i);
        if (n == tok::LeftParen) ++depth;
        if (n == tok::RightParen && depth-- == 0) break;
        if (depth == 0 && (n == keyword || n == tok::OrderBy || n == tok::GroupBy)) break;
    }
    // At the end of the list numberAt gives 0, which is no keyword, so that case takes the branch
    // that writes a new clause.
    if (numberAt(tokens, i) == keyword) {
        ++i;
        insertAll(tokens, i, copy);
        insertKeyword(tokens, i, joiner);
    } else {
        // The new clause lands right before the stop: ahead of a GROUP BY or ORDER BY, inside the
        // closing parenthesis of a sub-query, or at the very end.
        insertKeyword(tokens, i, keyword);
        insertAll(tokens, i, copy);
    }
}

// --- UPDATE and DELETE through a view ---------------------------------------

int32_t ViewParser::replaceViewsForUpdate(QVList* tokens) const {
    if (!tokens) return 0;
    const int32_t verb = numberAt(tokens, 0);
    const bool update = verb == tok::Update;
    if (!(update || verb == tok::Delete) || !isLabel(tokens, 1) || textAt(tokens, 1) != viewName()) return 0;
    if (update && numberAt(tokens, 2) != tok::Set) return 0;

    // Check everything before the list changes: a refused statement keeps
    // its own text, and its parser reports the view as no table.
    uint32_t where = update ? 3 : 2;
    const ViewColumn* chosen = nullptr;
    if (update) {
        for (; where < tokens->count() && numberAt(tokens, where) != tok::Where; ++where) {
            if (!isLabel(tokens, where)) continue;
            // Every label before the WHERE has to be a view column, whether it is assigned or only
            // read on the right of an equal sign.
            const QVList* column = getReplacementListFor(textAt(tokens, where));
            if (!column) return 0;
            if (column->count() && numberAt(column, 0) == tok::Label) {
                const ViewColumn* table = tableFromViewAlias(textAt(column, 0));
                // Writing columns of two tables into one is refused.
                if (chosen && table != chosen) return 0;
                chosen = table;
            }
        }
        // No column names a base table: a view of one table still says
        // which one.
        if (!chosen && tableList_.count() == 1) chosen = static_cast<ViewColumn*>(tableList_.objectAt(0));
    } else {
        // A DELETE names no columns that could point to a table, so only a view over exactly one
        // table is accepted, followed by a WHERE or nothing.
        if (numberAt(tokens, 2) != 0 && numberAt(tokens, 2) != tok::Where) return 0;
        if (tableList_.count() == 1) chosen = static_cast<ViewColumn*>(tableList_.objectAt(0));
    }
    if (!chosen) return 0;

    if (update) {
        for (uint32_t i = 3; i < tokens->count() && numberAt(tokens, i) != tok::Where;) {
            if (!isLabel(tokens, i)) {
                ++i;
                continue;
            }
            // The update form drops the table alias, because the statement will name the chosen
            // table directly and has no alias for it.
            QVList* copy = copyAndLocalizeUpdateTokens(getReplacementListFor(textAt(tokens, i)));
            removeAt(tokens, i);
            insertAll(tokens, i, copy);
        }
        // Expressions may be longer than the column names they replaced, so the WHERE has to be
        // located again.
        for (where = 3; where < tokens->count() && numberAt(tokens, where) != tok::Where; ++where) {}
    }
    // The row ids the view shows; the row id column is "_rowid" ("id" is its
    // older name).
    uint32_t i = where;
    // The old WHERE is taken out and its condition left in place. The tokens inserted from here on
    // end up in front of it, which moves the condition into the sub-query.
    if (numberAt(tokens, i) == tok::Where) removeAt(tokens, i);
    insertKeyword(tokens, i, tok::Where);
    insertLabel(tokens, i, "_rowid");
    insertKeyword(tokens, i, tok::In);
    insertKeyword(tokens, i, tok::LeftParen);
    insertKeyword(tokens, i, tok::Select);
    // The alias has to be the one checkForView will produce when it expands the FROM below. No
    // alias is written there, so the suffix is the view's name.
    insertLabel(tokens, i, localizedName(chosen->tableAlias(), viewName()));
    insertKeyword(tokens, i, tok::Period);
    insertLabel(tokens, i, "_rowid");
    insertKeyword(tokens, i, tok::From);
    insertLabel(tokens, i, viewName());
    // Tokens left at i are the old condition, which needs a WHERE of its own inside the sub-query.
    // With none left, the sub-query selects the ids of all rows the view shows.
    if (i < tokens->count()) insertKeyword(tokens, i, tok::Where);
    tokens->addObject(XQToken::createToken(tok::RightParen, "", 0));

    // The view's name is swapped for the base table. insertLabel advances the index it is given,
    // hence the variable.
    removeAt(tokens, 1);
    uint32_t one = 1;
    insertLabel(tokens, one, chosen->tableName());
    return 1;
}

// --- The view list --------------------------------------------------------

ViewParser* ViewParser::findView(const QVList* views, std::string_view name) {
    for (uint32_t i = 0; views && i < views->count(); ++i) {
        auto* v = dynamic_cast<ViewParser*>(views->objectAt(i));
        if (v && name == v->viewName()) return v;
    }
    return nullptr;
}

// Follows table names through the views they stand for. With b reading c and c reading a, a view a
// over b answers true. The starting tables are passed in, so the view itself need not be in the
// list.
bool ViewParser::refersToItself(const QVList* views, std::string_view name, const QVList& tables) {
    std::vector<std::string> pending;
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < tables.count(); ++i) pending.emplace_back(static_cast<ViewColumn*>(tables.objectAt(i))->tableName());
    while (!pending.empty()) {
        std::string table = std::move(pending.back());
        pending.pop_back();
        if (table == name) return true;
        bool known = false;
        for (const std::string& s : seen) known = known || s == table;
        // Each name is followed once, which ends the walk even when other views in the list refer
        // to each other in a circle.
        if (known) continue;
        seen.push_back(table);
        if (const ViewParser* v = findView(views, table))
            for (uint32_t i = 0; i < v->tableList_.count(); ++i)
                pending.emplace_back(static_cast<ViewColumn*>(v->tableList_.objectAt(i))->tableName());
    }
    return false;
}

// Expands views in place, including views built on views: one expansion can put the name of
// another view into the list, and that is handled later in the round or in the next one.
void ViewParser::replaceAllViews(QVList* tokens, const QVList* views) {
    if (!tokens || !views || !views->count()) return;
    // Stops at the first round without a change. The limit ends the work when views keep producing
    // each other's names.
    for (int round = 0; round < kMaxRewriteDepth; ++round) {
        bool changed = false;
        for (uint32_t i = 0; i < views->count(); ++i) {
            auto* v = dynamic_cast<ViewParser*>(views->objectAt(i));
            if (!v) continue;
            // The update form comes first because it leaves a sub-query on this same view, which
            // the SELECT rewrite on the following line then expands.
            if (v->replaceViewsForUpdate(tokens)) changed = true;
            if (v->replaceViewsForSelect(tokens)) changed = true;
        }
        if (!changed) return;
    }
}

// One line per view, in list order, made from the statement text kept by parseCreateView.
// statementOfViewLine turns such a line back into its statement.
std::vector<std::string> ViewParser::viewFileLines(const QVList* views) {
    std::vector<std::string> lines;
    for (uint32_t i = 0; views && i < views->count(); ++i)
        if (auto* v = dynamic_cast<ViewParser*>(views->objectAt(i))) lines.push_back(scrambler::escapeLine(v->storeSQL()));
    return lines;
}

// Gives nothing when the restored text does not tokenize or does not start as a CREATE VIEW. Only
// the opening is checked here; whether the rest is a proper view shows when it is parsed.
std::optional<std::string> ViewParser::statementOfViewLine(std::string_view line) {
    std::string sql = scrambler::unescapeLine(line);
    Tokenized t = XQTokenize::tokenizeSQL(sql);
    if (t.fault || !t.tokens || !t.tokens->count()) return std::nullopt;
    // One VoidLog token may stand before CREATE VIEW. It is skipped for the check but stays in the
    // text that is answered.
    uint32_t k = numberAt(t.tokens.get(), 0) == tok::VoidLog ? 1 : 0;
    if (numberAt(t.tokens.get(), k) != tok::CreateView) return std::nullopt;
    return sql;
}

} // namespace qv
