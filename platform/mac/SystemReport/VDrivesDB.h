#pragma once

#include "platform/mac/SystemReport/VDrive.h"

class VString;

// The built-in drive database (the rows of the public drive database, in
// its order) and the look-up of a drive by model and firmware. The row
// patterns are compiled once per process; a pattern that does not compile
// never matches. Any thread (look-ups take one lock).
class VDrivesDB {
public:
    static const VDriveDatabaseRow* rows();
    static size_t rowCount();
    // The row whose family is "DEFAULT".
    static const VDriveDatabaseRow* defaultRow();

    // The drive for a model and firmware (null counts as empty text); never
    // null: the DEFAULT row's alone when no row matches.
    static VSmartPtr<VDrive> driveForModel(const VString* model, const VString* firmware);
    // The index of the row that the model and firmware match, or -1.
    static int64_t matchingRow(const VString* model, const VString* firmware);
};
