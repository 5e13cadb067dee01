/*
 * Installs a small printer description for the printing tests. installTestPPD writes the text of
 * testPPDText to a scratch file, compresses it with the gzip command and stores the result under
 * the host root at the path the printer manager uses by default. It has to run before a test that
 * needs the driver's description in place, and it reports failure as false.
 */
#pragma once

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManagerMac.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <string>
#include <sys/stat.h>

// The test driver's PPD, gzip-compressed at the driver's path under the host
// root: documents reach the backend as PDF (cups-filters' pdftopdf makes
// them), and the page defaults disagree with the default page size so that
// the marks rewrite them.
inline const char* testPPDText()
{
    // Sizes are in points: A4 is 595 by 842, Letter 612 by 792. DefaultPageSize names A4 while the
    // default region, imageable area and paper dimension name Letter, which is the disagreement
    // the tests rely on. The imageable areas start at 0 0 and span the whole sheet, so no margins
    // enter the numbers.
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
           "*LanguageEncoding: ISOLatin1\n*PCFileName: \"KTVP.PPD\"\n*Manufacturer: \"Kantoro\"\n"
           "*Product: \"(Kantoro Virtual Printer)\"\n*ModelName: \"Kantoro Virtual Printer\"\n"
           "*ShortNickName: \"Kantoro Virtual Printer\"\n*NickName: \"Kantoro Virtual Printer\"\n"
           "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n*DefaultColorSpace: RGB\n"
           "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
           "*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 -\"\n"
           "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n"
           "*PageSize Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
           "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageSize\n"
           "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: Letter\n"
           "*PageRegion Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
           "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
           "*DefaultImageableArea: Letter\n*ImageableArea Letter/US Letter: \"0 0 612 792\"\n"
           "*ImageableArea A4/A4: \"0 0 595 842\"\n*DefaultPaperDimension: Letter\n"
           "*PaperDimension Letter/US Letter: \"612 792\"\n*PaperDimension A4/A4: \"595 842\"\n";
}

inline bool installTestPPD()
{
    std::string path = hostPath(KTVirtualPrinterManagerMac::kDefaultPPDPath);
    std::string folder = path.substr(0, path.rfind('/'));
    // With -p an existing folder counts as success, so the install can be repeated.
    if (runTestCommand({ "mkdir", "-p", folder }) != 0)
        return false;
    std::string plain = writeTestFile("driver.ppd", testPPDText());
    std::string compressed;
    // With -c gzip writes to standard output, which is captured here, and leaves the plain file
    // alone.
    if (runTestCommand({ "gzip", "-c", plain }, &compressed) != 0)
        return false;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    // Compressed data can hold zero bytes, so the length comes from size() and not from a
    // terminator.
    fwrite(compressed.data(), 1, compressed.size(), file);
    return fclose(file) == 0;
}
