/*
 * Turns settings keys into the text shown for them. A constant table pairs each key with an
 * English label; constructing a KTKeyStrings walks that table once, asks for the localised form of
 * each label that wants one, and stores the results in a dictionary. Look-ups then read the
 * dictionary and fall back to the key itself when it has no entry, so a caller with a non-null key
 * gets some text back. The class is registered with the class factory during static
 * initialisation, and the static look-up goes through the factory's shared instance, so its
 * callers need not hold an object.
 */
#include "app/KTKeyStrings.h"

#include "foundation/base/VClassFactory.h"

namespace {

// {settings key, English label (the look-up key), translator comment}; a
// row that is not localised keeps its label as it stands.
struct Row {
    // Has to match, in full, the text callers pass to labelForKey. Nothing strips or adds a
    // prefix: "port", "rdp.port", "ssh.port" and "ktp.port" are four separate rows, and "rdp.port"
    // gives "RDP Port" while "port" gives "Port". If a key is changed here but not at its callers,
    // they miss the row and get the raw key back as the text. Must not be null, since the
    // constructor makes a string from it for every row.
    const char* key;
    // Serves twice: it is what the localised look-up searches for and the text used when that
    // look-up yields nothing. Rewording it therefore changes the look-up key too, so a translation
    // filed under the old wording is no longer found and the new English text appears instead
    // until the translations follow. Must not be null.
    const char* label;
    // Context for whoever translates the label; it has no effect on the text a look-up returns.
    // The constructor reads the other three fields, so a row may pass nullptr here, as
    // "promptKTPPort" does.
    const char* comment;
    // Rows that give three values get true from this default, so a new row is translated unless it
    // says otherwise. A row that opts out has to fill in the comment field as well, because the
    // values are matched by position: "promptKTPPort" passes nullptr, then false.
    bool localized = true;
};

// Built from literals and constants alone, so it is ready before any code runs, including the
// registration at the end of the file. The group headings are for the reader; the constructor
// treats the rows as one flat list. Different keys may share a label, as the many "Password" rows
// do, and then share its translation. "name" stands in both the connection and the common
// credentials groups; both rows say "Name", so it makes no difference which one the dictionary
// ends up with, but they must be changed together, because one key can have one label.
const Row kRows[] = {
    // Connection and server.
    { "connectionType", "Connection Type", "[Common] Settings key - connection and server" },
    { "connectionTypeVNC", "VNC", "[Common] Settings key - connection and server" },
    { "connectionTypeRDP", "RDP", "[Common] Settings key - connection and server" },
    { "connectionTypeSSH", "SSH", "[Common] Settings key - connection and server" },
    { "connectionTypeKTP", "ZIRA", "[Common] Settings key - connection and server" },
    { "name", "Name", "[Common] Settings key - connection and server" },
    { "serverType", "VNC Server Type", "[Common] Settings key - connection and server" },
    { "address", "Address", "[Common] Settings key - connection and server" },
    { "port", "Port", "[Common] Settings key - connection and server" },
    { "rdp.port", "RDP Port", "[Common] Settings key - connection and server" },
    { "ssh.port", "SSH Port", "[Common] Settings key - connection and server" },
    { "serverType.auto", "Autodetect", "[Common] Settings key - connection and server" },
    { "apple", "Apple Screen Sharing", "[Common] Settings key - connection and server" },
    { "ultra", "UltraVNC", "[Common] Settings key - connection and server" },
    { "x11vnc", "x11vnc", "[Common] Settings key - connection and server" },
    { "realvnc", "RealVNC", "[Common] Settings key - connection and server" },
    { "serverType.vine", "Vine (OSXvnc)", "[Common] Settings key - connection and server" },
    { "other", "Other", "[Common] Settings key - connection and server" },
    { "generic.preferredBpp", "Preferred Color Depth", "[Common] Settings key - connection and server" },
    { "generic.preferredEncodings", "Preferred Encodings", "[Common] Settings key - connection and server" },
    { "hostOS", "Host OS", "[Common] Settings key - connection and server" },
    // Apple and VNC.
    { "apple.keyboardModeSendClipboard", "Send Clipboard as Keystrokes", "[Common] Settings key - apple and vnc" },
    { "apple.qualityLevel", "Quality", "[Common] Settings key - apple and vnc" },
    { "apple.qualityLevelBlackAndWhite", "Black & White", "[Common] Settings key - apple and vnc" },
    { "apple.qualityLevelGrayscale", "Grayscale", "[Common] Settings key - apple and vnc" },
    { "apple.qualityLevelMedium", "Medium", "[Common] Settings key - apple and vnc" },
    { "apple.qualityLevelHigh", "Adaptive", "[Common] Settings key - apple and vnc" },
    { "apple.qualityLevelHighest", "Full", "[Common] Settings key - apple and vnc" },
    { "apple.serverScalingEnabled", "Server Scaling", "[Common] Settings key - apple and vnc" },
    { "hideLocalCursor", "Hide Local Cursor", "[Common] Settings key - apple and vnc" },
    { "alwaysShowCursor", "Always Show Cursor", "[Common] Settings key - apple and vnc" },
    { "apple.displayType", "Display Type", "[Common] Settings key - apple and vnc" },
    { "apple.hardwareDisplay", "Hardware Display", "[Common] Settings key - apple and vnc" },
    { "apple.virtualDisplay", "Virtual Display", "[Common] Settings key - apple and vnc" },
    { "securityType", "Security Type", "[Common] Settings key - apple and vnc" },
    { "vncPassword", "VNC Password", "[Common] Settings key - apple and vnc" },
    { "apple.username", "Username", "[Common] Settings key - apple and vnc" },
    { "apple.password", "Password", "[Common] Settings key - apple and vnc" },
    { "ultra.username", "Username", "[Common] Settings key - apple and vnc" },
    { "ultra.password", "Password", "[Common] Settings key - apple and vnc" },
    { "plain.username", "Username", "[Common] Settings key - apple and vnc" },
    { "plain.password", "Password", "[Common] Settings key - apple and vnc" },
    // Errors and prompts.
    { "errorServerName", "Wrong server name", "[Common] Settings key - errors and prompts" },
    { "errorServerHost", "Wrong server host", "[Common] Settings key - errors and prompts" },
    { "errorServerPort", "Wrong server port", "[Common] Settings key - errors and prompts" },
    { "promptPassword", "Password", "[Common] Settings key - errors and prompts" },
    { "promptPort", "5900", "[Common] Settings key - errors and prompts" },
    { "promptPortRDP", "3389", "[Common] Settings key - errors and prompts" },
    { "promptPortSSH", "22", "[Common] Settings key - errors and prompts" },
    { "promptName", "Name", "[Common] Settings key - errors and prompts" },
    { "promptAddress", "Address", "[Common] Settings key - errors and prompts" },
    { "promptAppleUsername", "Username", "[Common] Settings key - errors and prompts" },
    { "promptApplePassword", "Password", "[Common] Settings key - errors and prompts" },
    { "promptUltraUsername", "Username", "[Common] Settings key - errors and prompts" },
    { "promptUltraPassword", "Password", "[Common] Settings key - errors and prompts" },
    // Grouping.
    { "categoryUID", "Category", "[Common] Settings key - grouping" },
    { "categories", "Categories", "[Common] Settings key - grouping" },
    // Keyboard.
    { "droid.keyboardType", "Keyboard Type", "[Common] Settings key - keyboard" },
    { "droid.keyboardType.auto", "Auto", "[Common] Settings key - keyboard" },
    { "droid.keyboardType.software", "Software", "[Common] Settings key - keyboard" },
    { "droid.keyboardType.hardware", "Hardware", "[Common] Settings key - keyboard" },
    { "vnc.keyboardMode", "Keyboard Mode", "[Common] Settings key - keyboard" },
    { "rdp.keyboardMode", "Keyboard Mode", "[Common] Settings key - keyboard" },
    { "vnc.keyboardModeUnicode", "Unicode", "[Common] Settings key - keyboard" },
    { "vnc.keyboardModeKeysyms", "Keysyms", "[Common] Settings key - keyboard" },
    { "vnc.keyboardType", "Keyboard Type", "[Common] Settings key - keyboard" },
    { "serverKeyboardLayout", "Server Keyboard Layout", "[Common] Settings key - keyboard" },
    { "ar-AR", "Arabic", "[Common] Settings key - keyboard" },
    { "cs-CZ", "Czech", "[Common] Settings key - keyboard" },
    { "da-DK", "Danish", "[Common] Settings key - keyboard" },
    { "de-DE", "German", "[Common] Settings key - keyboard" },
    { "de-CH", "German Swiss", "[Common] Settings key - keyboard" },
    { "gr-EL", "Greek", "[Common] Settings key - keyboard" },
    { "en-GB", "English (Great Britain)", "[Common] Settings key - keyboard" },
    { "en-IE", "English (Ireland)", "[Common] Settings key - keyboard" },
    { "en-US", "English (US)", "[Common] Settings key - keyboard" },
    { "es-ES", "Spanish", "[Common] Settings key - keyboard" },
    { "fi-FI", "Finnish", "[Common] Settings key - keyboard" },
    { "fr-BE", "Belgian", "[Common] Settings key - keyboard" },
    { "fr-CA", "French Canadian", "[Common] Settings key - keyboard" },
    { "fr-CH", "French Swiss", "[Common] Settings key - keyboard" },
    { "fr-FR", "French", "[Common] Settings key - keyboard" },
    { "he-IL", "Hebrew", "[Common] Settings key - keyboard" },
    { "hu-HU", "Hungarian", "[Common] Settings key - keyboard" },
    { "it-IT", "Italian", "[Common] Settings key - keyboard" },
    { "ko-KO", "Korean", "[Common] Settings key - keyboard" },
    { "nb-NO", "Norwegian", "[Common] Settings key - keyboard" },
    { "ru-RU", "Russian", "[Common] Settings key - keyboard" },
    { "sv-SE", "Swedish", "[Common] Settings key - keyboard" },
    { "tr-TR", "Turkish", "[Common] Settings key - keyboard" },
    // Privacy and SSH tunnel.
    { "privacy.storeThumbnail", "Store Thumbnail", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.useTunnel", "Use SSH Tunnel", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelHost", "SSH Tunnel Host", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelPort", "SSH Tunnel Port", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelUsername", "SSH Tunnel Username", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelAuthType", "SSH Tunnel Authentication", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelAuthType.passwordOrInteractive", "Password or Interactive",
        "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelPassword", "SSH Tunnel Password", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelPublicKeyPassphrase", "Public Key Passphrase", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelAuthType.publickey", "Public Key", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelPrivateKeyPathContent", "Private Key", "[Common] Settings key - privacy and ssh tunnel" },
    { "ssh.tunnelUID", "SSH Tunnel", "[Common] Settings key - privacy and ssh tunnel" },
    { "apple.activeDisplayID", "Display", "[Common] Settings key - privacy and ssh tunnel" },
    // Network scanner.
    { "kNetScannerSubnetIface", "Network Interface", "[Common] Settings key - network scanner" },
    { "kNetScannerType", "Scan Type", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetIP", "IP Address", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetIPStart", "Start IP Address", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetIPEnd", "End IP Address", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetIPMask", "Subnet Mask", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetMaskBits", "Mask Bits", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetScanRFB", "Scan VNC", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetScanSSH", "Scan SSH", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetScanRDP", "Scan RDP", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetRFBPort", "VNC Port", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetSSHPort", "SSH Port", "[Common] Settings key - network scanner" },
    { "kNetScannerSubnetRDPPort", "RDP Port", "[Common] Settings key - network scanner" },
    { "kNetScannerStoredCategoryName", "Category Name", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptIPStart", "Start IP Address", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptIPEnd", "End IP Address", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptIP", "IP Address", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptIPMask", "Subnet Mask", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptMaskBits", "Mask Bits", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorIP", "Wrong IP address", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorIPStart", "Wrong start IP address", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorIPEnd", "Wrong end IP address", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorIPMask", "Wrong subnet mask", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorMaskBits", "Wrong mask bits value, must be in the range of 8..32",
        "[Common] Settings key - network scanner" },
    { "kNetScannerErrorRFBPort", "Wrong VNC port", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorSSHPort", "Wrong SSH port", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorRDPPort", "Wrong RDP port", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorAMTPort", "Wrong AMT port", "[Common] Settings key - network scanner" },
    { "kNetScannerErrorCategoryName", "Wrong category name", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptRFBPort", "5900", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptSSHPort", "SSH Port", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptRDPPort", "RDP Port", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptAMTPort", "16992", "[Common] Settings key - network scanner" },
    { "kNetScannerKeyPromptARDPort", "3283", "[Common] Settings key - network scanner" },
    // Apple encryption and kiosk errors.
    { "apple.encryptionMode", "Encryption", "[Common] Settings key - apple encryption and kiosk errors" },
    { "errorSecurityType", "Wrong security type", "[Common] Settings key - apple encryption and kiosk errors" },
    { "errorSecurityTypeVncPassword", "Wrong VNC password",
        "[Common] Settings key - apple encryption and kiosk errors" },
    { "errorAppleUsername", "Wrong username", "[Common] Settings key - apple encryption and kiosk errors" },
    { "errorApplePassword", "Wrong password", "[Common] Settings key - apple encryption and kiosk errors" },
    { "errorUltraUsername", "Wrong username", "[Common] Settings key - apple encryption and kiosk errors" },
    { "errorUltraPassword", "Wrong password", "[Common] Settings key - apple encryption and kiosk errors" },
    // RDP.
    { "rdp.desktopWidth", "Desktop Width", "[Common] Settings key - rdp" },
    { "rdp.desktopHeight", "Desktop Height", "[Common] Settings key - rdp" },
    { "rdp.colorDepth", "Color Depth", "[Common] Settings key - rdp" },
    { "rdp.enableWallpaper", "Enable Wallpaper", "[Common] Settings key - rdp" },
    { "rdp.enableFullWindowDrag", "Enable Full Window Drag", "[Common] Settings key - rdp" },
    { "rdp.enableMenuAnimations", "Enable Menu Animations", "[Common] Settings key - rdp" },
    { "rdp.enableTheming", "Enable Theming", "[Common] Settings key - rdp" },
    { "rdp.enableCursorShadow", "Enable Cursor Shadow", "[Common] Settings key - rdp" },
    { "rdp.enableCursorSettings", "Enable Cursor Settings", "[Common] Settings key - rdp" },
    { "rdp.enableFontSmoothing", "Enable Font Smoothing", "[Common] Settings key - rdp" },
    { "rdp.enableDesktopComposition", "Enable Desktop Composition", "[Common] Settings key - rdp" },
    { "rdp.enableNSCodec", "Enable NSCodec", "[Common] Settings key - rdp" },
    { "rdp.enableRemoteFX", "Enable RemoteFX", "[Common] Settings key - rdp" },
    { "rdp.RemoteFXMode", "RemoteFX Mode", "[Common] Settings key - rdp" },
    { "rdp.enableEGFX", "Enable EGFX", "[Common] Settings key - rdp" },
    { "rdp.consoleSession", "Console Session", "[Common] Settings key - rdp" },
    { "rdp.alternateShell", "Alternate Shell", "[Common] Settings key - rdp" },
    { "rdp.shellWorkingDirectory", "Shell Working Directory", "[Common] Settings key - rdp" },
    { "rdp.username", "Username", "[Common] Settings key - rdp" },
    { "rdp.password", "Password", "[Common] Settings key - rdp" },
    { "rdp.domain", "Domain", "[Common] Settings key - rdp" },
    { "promptRDPDomain", "Domain", "[Common] Settings key - rdp" },
    { "promptRDPUsername", "Username", "[Common] Settings key - rdp" },
    { "promptRDPPassword", "Password", "[Common] Settings key - rdp" },
    { "rdp.desktopSizeProfile", "Desktop Size", "[Common] Settings key - rdp" },
    { "promptRDPDesktopWidth", "Width", "[Common] Settings key - rdp" },
    { "promptRDPDesktopHeight", "Height", "[Common] Settings key - rdp" },
    { "rdp.desktopSizeProfileFullscreen", "Fullscreen", "[Common] Settings key - rdp" },
    { "rdp.desktopSizeProfileCustom", "Custom", "[Common] Settings key - rdp" },
    { "rdp.desktopScaleProfile", "Desktop Scale", "[Common] Settings key - rdp" },
    { "rdp.performanceProfile", "Performance", "[Common] Settings key - rdp" },
    { "rdp.performanceProfileAuto", "Auto", "[Common] Settings key - rdp" },
    { "rdp.performanceProfile3G", "3G", "[Common] Settings key - rdp" },
    { "rdp.performanceProfileBroadband", "Broadband", "[Common] Settings key - rdp" },
    { "rdp.performanceProfileLAN", "LAN", "[Common] Settings key - rdp" },
    { "rdp.performanceProfileCustom", "Custom", "[Common] Settings key - rdp" },
    { "rdp.compression", "Compression", "[Common] Settings key - rdp" },
    { "rdp.redirectSound", "Redirect Sound", "[Common] Settings key - rdp" },
    { "rdp.redirectSoundRecording", "Redirect Sound Recording", "[Common] Settings key - rdp" },
    { "rdp.redirectPrinters", "Redirect Printers", "[Common] Settings key - rdp" },
    { "rdp.redirectFilesMode", "Redirect Files", "[Common] Settings key - rdp" },
    { "rdp.redirectDisksCustomFolderBookmark", "Custom Folder Bookmark", "[Common] Settings key - rdp" },
    { "rdp.redirectDisksCustomFolder", "Custom Folder", "[Common] Settings key - rdp" },
    { "rdp.tsmfEnabled", "TSMF Enabled", "[Common] Settings key - rdp" },
    { "rdp.remoteAppMode", "RemoteApp Mode", "[Common] Settings key - rdp" },
    { "rdp.remoteAppProgram", "RemoteApp Program", "[Common] Settings key - rdp" },
    { "rdp.remoteAppCmdLine", "RemoteApp Command Line", "[Common] Settings key - rdp" },
    { "rdp.remoteAppWorkDir", "RemoteApp Working Directory", "[Common] Settings key - rdp" },
    { "rdpTsg.UID", "RD Gateway", "[Common] Settings key - rdp" },
    { "rdp.tsgHost", "RD Gateway Host", "[Common] Settings key - rdp" },
    { "rdp.tsgPort", "RD Gateway Port", "[Common] Settings key - rdp" },
    { "rdp.tsgDomain", "RD Gateway Domain", "[Common] Settings key - rdp" },
    { "rdp.tsgUsername", "RD Gateway Username", "[Common] Settings key - rdp" },
    { "rdp.tsgPassword", "RD Gateway Password", "[Common] Settings key - rdp" },
    { "promptTSGPort", "443", "[Common] Settings key - rdp" },
    { "rdp.tsgBypassLocal", "Bypass RD Gateway for Local Addresses", "[Common] Settings key - rdp" },
    { "rdp.tsgUseSameCredentials", "Use Same Credentials for RD Gateway", "[Common] Settings key - rdp" },
    { "errorRDPUsername", "Wrong username", "[Common] Settings key - rdp" },
    { "errorRDPPassword", "Wrong password", "[Common] Settings key - rdp" },
    // Common credentials.
    { "name", "Name", "[Common] Settings key - common credentials" },
    { "username", "Username", "[Common] Settings key - common credentials" },
    { "password", "Password", "[Common] Settings key - common credentials" },
    { "notes", "Notes", "[Common] Settings key - common credentials" },
    // Viewer application settings.
    { "kKTAppSettingCursorScale", "Cursor Scale", "[Common] Settings key - viewer application settings" },
    { "displayOnInViewer", "Display in Viewer", "[Common] Settings key - viewer application settings" },
    { "kKTAppSettingScrollInverted", "Inverted Scrolling", "[Common] Settings key - viewer application settings" },
    { "kKTAppSettingMouseSensitivity", "Mouse Sensitivity", "[Common] Settings key - viewer application settings" },
    { "kKTAppSettingMouseScrollSensitivity", "Mouse Scroll Sensitivity",
        "[Common] Settings key - viewer application settings" },
    // Kiosk.
    { "kiosk.masterPassword", "Master Password", "[Common] Settings key - kiosk" },
    { "kiosk.autoReconnect", "Auto Reconnect", "[Common] Settings key - kiosk" },
    { "promptKioskMasterPassword", "Master Password", "[Common] Settings key - kiosk" },
    { "kiosk.fitAndLockScreen", "Fit and Lock Screen", "[Common] Settings key - kiosk" },
    { "kiosk.lockScreen", "Lock Screen", "[Common] Settings key - kiosk" },
    { "kiosk.fitScreen", "Fit Screen", "[Common] Settings key - kiosk" },
    { "kiosk.longTapForDrag", "Long Tap for Drag", "[Common] Settings key - kiosk" },
    { "kiosk.threeFingerTapExit", "Three-Finger Tap to Exit", "[Common] Settings key - kiosk" },
    { "kiosk.dontDimScreen", "Don't Dim Screen", "[Common] Settings key - kiosk" },
    { "kiosk.keepWIFI", "Keep Wi-Fi On", "[Common] Settings key - kiosk" },
    { "kiosk.visualizeClicks", "Visualize Clicks", "[Common] Settings key - kiosk" },
    { "kiosk.clickSounds", "Click Sounds", "[Common] Settings key - kiosk" },
    { "kiosk.hideMouseCursor", "Hide Mouse Cursor", "[Common] Settings key - kiosk" },
    { "kiosk.lowBatteryNotifier", "Low Battery Notifier", "[Common] Settings key - kiosk" },
    { "kiosk.droidImmersiveMode", "Immersive Mode", "[Common] Settings key - kiosk" },
    { "kiosk.droidShowToolbar", "Show Toolbar", "[Common] Settings key - kiosk" },
    { "kiosk.iOSShowToolbar", "Show Toolbar", "[Common] Settings key - kiosk" },
    { "kiosk.askMasterPasswordForToolbar", "Ask Master Password for Toolbar", "[Common] Settings key - kiosk" },
    { "kiosk.magtekMode", "MagTek Mode", "[Common] Settings key - kiosk" },
    { "kiosk.magtekProtocolString", "MagTek Protocol String", "[Common] Settings key - kiosk" },
    { "kiosk.lineaBarcodeScanMode", "Linea Barcode Scan Mode", "[Common] Settings key - kiosk" },
    { "kiosk.lineaUSBChargeCurrent", "Linea USB Charge Current", "[Common] Settings key - kiosk" },
    { "kiosk.lineaPassthroughSync", "Linea Passthrough Sync", "[Common] Settings key - kiosk" },
    { "kiosk.lineaKioskMode", "Linea Kiosk Mode", "[Common] Settings key - kiosk" },
    // Clipboard and SSH.
    { "clipboard.isAutoSyncEnabled", "Auto Sync Clipboard", "[Common] Settings key - clipboard and ssh" },
    { "ssh.username", "SSH Username", "[Common] Settings key - clipboard and ssh" },
    { "ssh.authType", "SSH Authentication", "[Common] Settings key - clipboard and ssh" },
    { "ssh.authType.passwordOrInteractive", "Password or Interactive", "[Common] Settings key - clipboard and ssh" },
    { "ssh.password", "SSH Password", "[Common] Settings key - clipboard and ssh" },
    { "ssh.publicKeyPassphrase", "Public Key Passphrase", "[Common] Settings key - clipboard and ssh" },
    { "ssh.authType.publickey", "Public Key", "[Common] Settings key - clipboard and ssh" },
    // Agent and ZIRA.
    { "agent.useAgentKind", "Use Kantoro Cloud", "[Common] Settings key - agent and zira" },
    { "agent.port", "KantoroAgent Port", "[Common] Settings key - agent and zira" },
    { "errorAgentMachineUID", "Wrong Computer ID", "[Common] Settings key - agent and zira" },
    { "promptAgentPort", "5800", "[Common] Settings key - agent and zira" },
    { "promptKTPPort", "5850", nullptr, false },
    { "ktp.activeDisplayID", "Display", "[Common] Settings key - agent and zira" },
    { "ktp.authType", "Authentication", "[Common] Settings key - agent and zira" },
    { "ktp.port", "Port", "[Common] Settings key - agent and zira" },
    { "ktp.username", "Username", "[Common] Settings key - agent and zira" },
    { "promptKTPUsername", "Username", "[Common] Settings key - agent and zira" },
    { "promptKTPPassword", "Password", "[Common] Settings key - agent and zira" },
    { "ktp.password", "Password", "[Common] Settings key - agent and zira" },
    { "ktp.qualityLevel", "Quality", "[Common] Settings key - agent and zira" },
    { "ktp.qualityLevel.smooth", "Smooth", "[Common] Settings key - agent and zira" },
    { "ktp.qualityLevel.balanced", "Balanced", "[Common] Settings key - agent and zira" },
    { "apple.qualityLevel.sharp", "Sharp", "[Common] Settings key - agent and zira" },
    { "ktp.keyboardMode", "Keyboard Mode", "[Common] Settings key - agent and zira" },
    { "ktp.keyboardModeUnicode", "Unicode", "[Common] Settings key - agent and zira" },
    { "ktp.keyboardModeKeysyms", "Keysyms", "[Common] Settings key - agent and zira" },
};

}

// Does all the translating up front. Each label is resolved while the object is being built, so
// the dictionary holds finished text and a later look-up needs no localisation call. The price is
// that an instance keeps the wording it got at construction: if the language were to change
// afterwards, this object would go on returning the earlier text. The dictionary is created in the
// initialiser list because the loop in the body stores into it straight away.
KTKeyStrings::KTKeyStrings()
    : m_labels(VMutableDictionary::dictionary())
{
    // Goes through the table from top to bottom, one dictionary store per row. The range comes
    // from the array itself, so a row added to or removed from the table needs no count or end
    // marker to be kept in step.
    for (const Row& row : kRows) {
        // Picks the source of the text by row. For "hostOS" the flag is true, so "Host OS" goes
        // through the localised look-up and may come back in another language. For "promptKTPPort"
        // the flag is false, so "5850" is wrapped as it stands and reads the same in any language.
        // The plain branch reads the literal as UTF-8, so a label with characters beyond ASCII
        // must be stored in that encoding.
        VSmartPtr<VString> label
            = row.localized ? VString::localizedString(row.label) : VString::stringWithUTF8String(row.label);
        // Covers a look-up that returns null by going back to the English label. Without this step
        // a null value would be passed to the dictionary below, and the key would have no proper
        // text to offer. With it, a label lacking a translation is shown in English: "Scan Type"
        // stays "Scan Type" rather than turning into "kNetScannerType" on screen.
        if (!label)
            label = VString::stringWithUTF8String(row.label);
        // Both raw pointers are borrowed for the length of this call. The key string is a
        // temporary that lives until the end of the statement, and label gives up its reference at
        // the end of the iteration, so neither pointer may be kept beyond those points. What lasts
        // is what the dictionary itself holds on to. Note the argument order: the value comes
        // first, then the key.
        m_labels->setObjectForKey(label.get(), VString::stringWithUTF8String(row.key).get());
    }
}

// Makes the class known to the factory by handing over a name and a function that builds an
// object, not an object. Called once from the initialiser at the end of the file, which runs
// during static initialisation, so nothing here may depend on work done later in main.
bool KTKeyStrings::registerClass()
{
    // The factory's answer is passed straight back, which gives the initialiser at the end of the
    // file a value to store. The function pointer must keep the signature the factory expects, so
    // a change to create's parameters or return type has to fit this call.
    return VClassFactory::registerClassAtStart(kClassName, &KTKeyStrings::create);
}

// The builder given to the factory. It returns the base type so that the factory can handle this
// class without knowing it. Each call makes a separate object and fills a new dictionary from the
// whole table, so code that wants labels should go through sharedInstance or sharedLabelForKey
// instead of calling this for each look-up.
VObject* KTKeyStrings::create()
{
    // The new object leaves as a raw pointer and nothing here keeps hold of it, so the caller
    // takes over responsibility for its lifetime.
    return new KTKeyStrings;
}

// Gets the shared object from the factory by type and keeps no static pointer of its own, so the
// factory alone decides when that object is made and how long it lasts. Callers should be ready
// for a null result, as sharedLabelForKey is.
VSmartPtr<KTKeyStrings> KTKeyStrings::sharedInstance()
{
    // The smart pointer returned gives the caller its own hold on the object, so it can be used
    // without fetching it again for each look-up.
    return VClassFactory::singleton<KTKeyStrings>();
}

// Three outcomes: a null key gives null, a key in the table gives its label, and any other key is
// given back unchanged. So "rdp.colorDepth" gives "Color Depth" or its translation, while a key
// with no row, say "rdp.example", gives "rdp.example". A returned string is therefore no proof
// that the key is known; a caller that needs to tell has to compare the result with the key. The
// look-up does not add the missing key to the dictionary.
VSmartPtr<VString> KTKeyStrings::labelForKey(const VSmartPtr<VString>& key) const
{
    // Stops a null key before its raw pointer reaches the dictionary. Null is also the one case
    // with no text to fall back on, so this is where a null result comes from.
    if (!key)
        return nullptr;
    // Reads what the constructor stored, already translated or in English, so no localisation
    // takes place here. A null result means the key has no entry, which the next line deals with.
    VSmartPtr<VString> label = m_labels->stringForKey(key.get());
    // On a miss the caller receives the very string object it passed in, not a copy. Code that
    // goes on to modify the returned string would thus be modifying its own key.
    return label ? label : key;
}

// The look-up for code that has no KTKeyStrings at hand. It follows the same rules as labelForKey
// whether or not the shared object can be had: null stays null, and a key without a label comes
// back as it is. Callers therefore need no separate handling for the factory failing to supply an
// instance.
VSmartPtr<VString> KTKeyStrings::sharedLabelForKey(const VSmartPtr<VString>& key)
{
    // Kept in a local so that the object is held for the whole look-up and the factory is asked
    // once, not once for the test and again for the call.
    VSmartPtr<KTKeyStrings> shared = sharedInstance();
    // Without a shared object each key is treated as unknown: "kiosk.lockScreen" would come back
    // as "kiosk.lockScreen" instead of "Lock Screen". A null key passes through as null, which
    // matches what labelForKey returns for it.
    return shared ? shared->labelForKey(key) : key;
}

namespace {

// Exists for the side effect of its initialiser: defining the variable is what makes registerClass
// run at start-up, with no call needed elsewhere. Nothing reads the value, hence the attribute
// that quiets the unused-variable warning; removing the line as dead code would remove the
// registration with it. The order of such initialisers between source files is not fixed by the
// language, so another file's static initialiser must not count on this one having run already.
[[maybe_unused]] const bool gKeyStringsRegistered = KTKeyStrings::registerClass();

}
