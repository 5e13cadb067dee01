#pragma once

// Values fixed when the programs are built (from the CMake cache): the
// addresses the settings default to and the examples shown in the comments
// of a settings file. By default every address is under the reserved
// ".invalid" domain, so nothing leaves the machine unless a build says so.
extern const char* const kKTAgentDefaultGatewayURL;
extern const char* const kKTAgentDefaultAppcastURL;
extern const char* const kKTAgentDefaultAppcastURLDevel;
extern const char* const kKTAgentDefaultHelpURL;
extern const char* const kKTAgentDefaultFeedbackURL;
extern const char* const kKTAgentDefaultCreateAccountURL;
// A placeholder code of 16 characters and a placeholder password of 8.
extern const char* const kKTAgentExampleAccessCode;
extern const char* const kKTAgentExampleProxyPassword;
