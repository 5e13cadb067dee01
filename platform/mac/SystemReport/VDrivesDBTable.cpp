#include "platform/mac/SystemReport/VDrivesDB.h"

// The rows as the drive database file writes them, five texts each.
extern const VDriveDatabaseRow kDriveDatabaseRows[];
extern const size_t kDriveDatabaseRowCount;

const VDriveDatabaseRow kDriveDatabaseRows[] = {
#include "drivedb.h"
};

const size_t kDriveDatabaseRowCount = sizeof kDriveDatabaseRows / sizeof kDriveDatabaseRows[0];
