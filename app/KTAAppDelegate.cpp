#include "app/KTAAppDelegate.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/client/KTUserServer.h"
#include "app/KTAConnectionsInformer.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "app/KTAPermissionsDialog.h"

KTAAppDelegate::KTAAppDelegate() = default;

KTAAppDelegate::~KTAAppDelegate() { NSObject::releaseIfNotNull(m_menubarItemController); }

void KTAAppDelegate::applicationDidFinishLaunching(NSNotification*) { }

NSApplicationTerminateReply KTAAppDelegate::applicationShouldTerminate(NSApplication*) { return NSTerminateNow; }

void KTAAppDelegate::applicationWillTerminate(NSNotification*) { }

void KTAAppDelegate::agentDidStartSession(MKTAgent*) { }

void KTAAppDelegate::agentDidUpdateState(MKTAgent*) { }

void KTAAppDelegate::agentDidFail(MKTAgent*, int32_t) { }

void KTAAppDelegate::userServerDidChangeClients(KTUserServer*) { }

void KTAAppDelegate::idlePing() { }

void KTAAppDelegate::askAuthServer(KTUserServer*, KTPServer*, KTPServerAuthCredentials*) { }

void KTAAppDelegate::askAuthDialogControllerDidFinish(KTAAskAuthDialogController*) { }

void KTAAppDelegate::systemSessionWillClose(NSNotification*) { }

void KTAAppDelegate::stopAll() { }

bool KTAAppDelegate::isOnlyInstance() { return true; }

void KTAAppDelegate::appendExtraLogs(VMutableString*) { }
