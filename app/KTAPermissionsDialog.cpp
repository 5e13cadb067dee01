#include "app/KTAPermissionsDialog.h"

// FIXME: ask the privacy checks of the host once they exist; until then
// every permission counts as granted, as the host does without its
// permissions file.
bool KTAPermissionsDialog::haveScreenRecordingPermission() { return true; }

bool KTAPermissionsDialog::haveAccessibilityPermission() { return true; }

bool KTAPermissionsDialog::haveMicrophonePermission() { return true; }

bool KTAPermissionsDialog::haveFullDiskAccess() { return true; }
