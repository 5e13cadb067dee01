/*
 * Finds the first drive row whose model pattern, and firmware pattern if it has one, matches the
 * given texts, and builds a VDrive from it on top of the DEFAULT row. driveForModel asks
 * matchingRow for an index and falls back to the DEFAULT row alone on -1. The compiled patterns
 * are shared by all threads, so one mutex guards both their first compilation and the later
 * matching.
 */
#include "platform/mac/SystemReport/VDrivesDB.h"

#include "foundation/containers/VArray.h"
#include "foundation/runtime/regex/VRegex.h"
#include "foundation/text/VString.h"

#include <cstring>
#include <mutex>
#include <vector>

extern const VDriveDatabaseRow kDriveDatabaseRows[];
extern const size_t kDriveDatabaseRowCount;

namespace {

enum RowKind { kRowDefault = 0, kRowATA = 1, kRowUSB = 2 };

// The version line in row 0 also comes out as kRowATA, so loops that look for drives must start at
// 1.
int rowKind(const VDriveDatabaseRow& row)
{
    if (std::strcmp(row.modelFamily, "DEFAULT") == 0)
        return kRowDefault;
    if (std::strncmp(row.modelFamily, "USB:", 4) == 0)
        return kRowUSB;
    return kRowATA;
}

// Holds the patterns of the database row at the same index; both stay null for USB and DEFAULT
// rows.
struct CompiledRow {
    VSmartPtr<VRegex> model;
    VSmartPtr<VRegex> firmware;
};

std::mutex gMutex;
std::vector<CompiledRow>* gCompiled = nullptr;

VSmartPtr<VRegex> compile(const char* pattern)
{
    if (!pattern || !*pattern)
        return nullptr;
    return VRegex::createWithPattern(VString::stringWithUTF8String(pattern), 0);
}

bool matches(VRegex* regex, const VSmartPtr<VString>& text)
{
    // A null regex stands for an absent pattern or one that did not compile, and neither matches.
    if (!regex)
        return false;
    VSmartPtr<VMutableArray> found = regex->matchString(text);
    return found && found->count() > 0;
}

}

const VDriveDatabaseRow* VDrivesDB::rows()
{
    return kDriveDatabaseRows;
}

size_t VDrivesDB::rowCount()
{
    return kDriveDatabaseRowCount;
}

const VDriveDatabaseRow* VDrivesDB::defaultRow()
{
    for (size_t i = 0; i < kDriveDatabaseRowCount; ++i) {
        if (rowKind(kDriveDatabaseRows[i]) == kRowDefault)
            return &kDriveDatabaseRows[i];
    }
    return &kDriveDatabaseRows[1];
}

int64_t VDrivesDB::matchingRow(const VString* model, const VString* firmware)
{
    VSmartPtr<VString> modelText = model ? VSmartPtr<VString>(const_cast<VString*>(model)) : VString::string();
    VSmartPtr<VString> firmwareText
        = firmware ? VSmartPtr<VString>(const_cast<VString*>(firmware)) : VString::string();
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gCompiled) {
        // Kept for the life of the process: the patterns are compiled once.
        gCompiled = new std::vector<CompiledRow>(kDriveDatabaseRowCount);
        for (size_t i = 1; i < kDriveDatabaseRowCount; ++i) {
            if (rowKind(kDriveDatabaseRows[i]) != kRowATA)
                continue;
            (*gCompiled)[i].model = compile(kDriveDatabaseRows[i].modelPattern);
            (*gCompiled)[i].firmware = compile(kDriveDatabaseRows[i].firmwarePattern);
        }
    }
    // Row 0 holds the database's version line, whose "-" patterns would
    // match any model and firmware holding a hyphen: it is not a drive.
    for (size_t i = 1; i < kDriveDatabaseRowCount; ++i) {
        const VDriveDatabaseRow& row = kDriveDatabaseRows[i];
        if (rowKind(row) != kRowATA)
            continue;
        const CompiledRow& compiled = (*gCompiled)[i];
        if (!matches(compiled.model.get(), modelText))
            continue;
        // An empty firmware pattern accepts any firmware. It is tested here because matches would
        // answer false for it; a pattern that did not compile does rule the row out.
        if (row.firmwarePattern && *row.firmwarePattern && !matches(compiled.firmware.get(), firmwareText))
            continue;
        // The first match wins, so table order decides between overlapping patterns.
        return int64_t(i);
    }
    return -1;
}

VSmartPtr<VDrive> VDrivesDB::driveForModel(const VString* model, const VString* firmware)
{
    int64_t row = matchingRow(model, firmware);
    if (row < 0)
        return VDrive::createWithDefaults(defaultRow());
    return VDrive::create(VDrive::kKindATA, defaultRow(), &kDriveDatabaseRows[row]);
}
