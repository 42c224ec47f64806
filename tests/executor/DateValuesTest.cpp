// Dates, times and date-times written in statements: every form the
// conversions read is stored as the value written and shown again in the
// host's display style; every other form is refused with an error instead
// of being stored as another value.
#include "EngineFixture.h"
#include "ResultRows.h"
#include "core/ConvertTypes.h"
#include "core/Dictionary.h"
#include "core/Paths.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace qvtest;

namespace {

class DateValues : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        t = makeTable("dv", {{"n", 'I'}, {"day", 'D', 15}, {"at", 'T', 15}, {"stamp", '!'}});
    }
    void TearDown() override {
        dropFromTableList(t.get());
        useStyle("0");
        Engine::TearDown();
    }
    // The host's date style, times in 12-hour form, in a GMT process.
    static void useStyle(const char* style) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        writeFile(std::string(qv::QV_databasePath()) + "/QvDefaults", qv::encode(qv::Dictionary{{"Date", style}}));
        qv::ConvertTypes::initDefaults();
    }
    // The one cell a query answers, "" when it answers no row.
    std::string cell(const std::string& sql) {
        client.headers.clear();
        client.chunks.clear();
        EXPECT_EQ(run(sql.c_str(), admin.get()), 1) << sql << ": " << ex->lastStatementError();
        Rows rows = resultRows(resultBytes(), 1);
        return rows.empty() ? "" : rows[0][0];
    }
    // A date-time cell (seconds) as its date-time text.
    std::string stampCell(const std::string& sql) {
        std::string seconds = cell(sql);
        if (seconds.empty()) return seconds;
        char text[64];
        return qv::ConvertTypes::floatToDateTime(std::strtod(seconds.c_str(), nullptr), text, sizeof text);
    }
    // A date or time shown in the host's style is read back as the same
    // value: what a client shows can be written again.
    void expectDisplayFormReadsBack(const std::string& column, const char* stored) {
        if (column == "stamp") return;
        char shown[64];
        std::snprintf(shown, sizeof shown, "%s", stored);
        if (column == "day") qv::ConvertTypes::convertFromDate(shown, sizeof shown);
        else qv::ConvertTypes::convertFromTime(shown, sizeof shown);
        std::string insert = std::string("insert into dv (n, ") + column + ") values (0, '" + shown + "')";
        ASSERT_EQ(run(insert.c_str(), admin.get()), 1) << shown << ": " << ex->lastStatementError();
        EXPECT_EQ(cell(std::string("select ") + column + " from dv where n = 0"), stored) << shown;
        ASSERT_EQ(run("delete from dv where n = 0", admin.get()), 1);
    }
    std::string lastError() const {
        std::string e = ex->lastStatementError();
        return e.substr(e.find("] ") + 2);
    }

    qv::Ref<qv::staticTable> t;
};

struct Case {
    const char* style;
    const char* column;
    const char* written;
    const char* stored;  // as a query answers it; nullptr: refused
};

const char* kindOf(const std::string& column) {
    return column == "day" ? "date" : column == "at" ? "time" : "date-time";
}

} // namespace

TEST_F(DateValues, EveryStyleStoresWhatItReadsAndRefusesWhatItCannot) {
    const Case cases[] = {
        // Each style shows its own form and reads it back; ISO dates and
        // days a month does not have are no dates.
        {"0", "day", "Mar 5, 2024", "@2024-03-05"},
        {"0", "day", "3/5/24", "@1924-03-05"},
        {"0", "day", "2024-03-05", nullptr},
        {"0", "day", "Feb 30, 2024", nullptr},
        {"1", "day", "5 Mar 2024", "@2024-03-05"},
        {"1", "day", "Feb 29, 2024", "@2024-02-29"},
        {"1", "day", "5 Mrz 2024", nullptr},
        {"2", "day", "03-05-2024", "@2024-03-05"},
        {"2", "day", "13-05-2024", nullptr},
        {"3", "day", "03/05/2024", "@2024-03-05"},
        {"3", "day", "02/29/2023", nullptr},
        {"4", "day", "5.3.2024", "@2024-03-05"},
        {"4", "day", "December 25, 1998", "@1998-12-25"},
        {"4", "day", "5.13.2024", nullptr},
        {"4", "day", "2024-03-05", nullptr},
        // Times read the same under every date style.
        {"0", "at", "1:45 pm", "#13:45"},
        {"1", "at", "13:45", "#13:45"},
        {"2", "at", "12:05 am", "#00:05"},
        {"3", "at", "24:00", "#00:00"},
        {"4", "at", "9", "#09:00"},
        {"0", "at", "25:00", nullptr},
        {"1", "at", "13:75", nullptr},
        {"2", "at", "13:45:30", nullptr},
        {"3", "at", "13 pm", nullptr},
        {"4", "at", "quarter past one", nullptr},
        // Date-times are read as year to second and whole-hour offset, or as
        // seconds, whatever the date style; a date in the style's form is no
        // date-time.
        {"0", "stamp", "2024-03-05 13:45:00 +0000", "2024-03-05 13:45:00 +0000"},
        {"1", "stamp", "2024-03-05 13:45:00 +0100", "2024-03-05 12:45:00 +0000"},
        {"2", "stamp", "2024-03-05 13:45", "2024-03-05 13:45:00 +0000"},
        {"3", "stamp", "2024-03-05", "2024-03-05 12:00:00 +0000"},
        {"4", "stamp", "0", "2001-01-01 00:00:00 +0000"},
        {"0", "stamp", "Mar 5, 2024 13:45", nullptr},
        {"1", "stamp", "5 Mar 2024 13:45", nullptr},
        {"2", "stamp", "03-05-2024 13:45", nullptr},
        {"3", "stamp", "2024-02-30 13:45:00", nullptr},
        {"4", "stamp", "5.3.2024 13:45", nullptr},
        {"4", "stamp", "2024-03-05 13:45 +0100", nullptr},
        {"4", "stamp", "2024-03-05 13:45:00 +0530", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("style ") + c.style + ", " + c.column + " '" + c.written + "'");
        useStyle(c.style);
        ++n;
        std::string insert = std::string("insert into dv (n, ") + c.column + ") values (" + std::to_string(n) +
                             ", '" + c.written + "')";
        std::string select = std::string("select ") + c.column + " from dv where n = " + std::to_string(n);
        if (c.stored) {
            ASSERT_EQ(run(insert.c_str(), admin.get()), 1) << ex->lastStatementError();
            EXPECT_EQ(c.column == std::string("stamp") ? stampCell(select) : cell(select), c.stored);
            expectDisplayFormReadsBack(c.column, c.stored);
        } else {
            EXPECT_EQ(run(insert.c_str(), admin.get()), 0);
            EXPECT_EQ(lastError(), std::string("insert error: value '") + c.written + "' of field '" + c.column +
                                       "' is not a " + kindOf(c.column) + " that can be read.");
            EXPECT_EQ(cell(select), "") << "no row was stored";
        }
    }
}

TEST_F(DateValues, UpdateRefusesWhatItCannotReadAndKeepsTheValue) {
    useStyle("4");
    ASSERT_EQ(run("insert into dv (n, day, stamp) values (1, '5.3.2024', '2024-03-05 13:45:00')", admin.get()), 1)
        << ex->lastStatementError();
    EXPECT_EQ(run("update dv set day = '2024-03-06' where n = 1", admin.get()), 0);
    EXPECT_EQ(lastError(), "update error: value '2024-03-06' of field 'day' is not a date that can be read.");
    EXPECT_EQ(run("update dv set stamp = '6.3.2024 10:00' where n = 1", admin.get()), 0);
    EXPECT_EQ(cell("select day from dv where n = 1"), "@2024-03-05");
    EXPECT_EQ(stampCell("select stamp from dv where n = 1"), "2024-03-05 13:45:00 +0000");
    ASSERT_EQ(run("update dv set day = '6.3.2024', stamp = '2024-03-06 10:00' where n = 1", admin.get()), 1)
        << ex->lastStatementError();
    EXPECT_EQ(cell("select day from dv where n = 1"), "@2024-03-06");
    EXPECT_EQ(stampCell("select stamp from dv where n = 1"), "2024-03-06 10:00:00 +0000");
}
