// ServerObject: what the start-up does with the host settings of
// "QvDefaults" that core serves (collation, notifications, the external SQL
// log). The texts are the system's own (docs/formats/server-messages.md).
#include "core/Collation.h"
#include "core/HostSettings.h"
#include "core/ServerObject.h"

#include <string>

namespace qv {

void ServerObject::applyHostSettings(const HostSettings& settings) {
    // HostSettings::read already fell back to both defaults unless both host
    // lists are present and equally long.
    if (initCollation(settings.sortChars.c_str(), settings.sortCharsCaps.c_str()) == 1 &&
        settings.customSortOrder) {
        messageNotify("Using customized sort order.");
    }
    setNetDisabled(settings.disableNet);
    setEarDisabled(settings.disableEar);
    if (settings.disableEar) messageNotify("Notification disabled.");
    if (settings.logSQL) {
        const std::string path = settings.externalLogPath(databaseName());
        messageNotify(("Opening external log file: " + path).c_str());
        if (!openExternalLog(path.c_str())) messageNotify("Could not open log file -- log aborted.");
    }
}

} // namespace qv
