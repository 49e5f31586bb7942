// Job files (.dwj): one complete launch as a settings text file with one
// block JOB. File names are stored relative to the job file's folder, below
// the installation folder as "$tolv_lib\...", or absolute; the helpers here
// convert between that form and absolute paths against the base file.
#pragma once

#include "LaunchRecord.h"
#include "WideString.h"

// The path of the job or DEF file last read or written (a static object of
// the application).
CWideString& BaseFilePath();

// Takes JOB.DEF_FILE and JOB.INTERFACE_KIT only: 1, or 0 when the file cannot be loaded.
int ReadJobDefAndKit(SLaunchOptions& options, const CWideString& jobFile);
// Reads every key the reader knows: 1, or 0 when the file cannot be loaded.
int ReadJobFile(SLaunchOptions& options, const CWideString& jobFile);
// Writes the record into the job file, keeping keys this writer does not
// handle; the record's path fields are left in their absolute form. 1, or 0
// when the file cannot be written.
int WriteJobFile(SLaunchOptions& options, const CWideString& jobFile);

// BaseFilePath = the name expanded and made absolute against the current folder.
void SetBaseFile(const CWideString& name);
void SetBaseFileFromBytes(const char* text, std::int32_t length);
// A path absolute against the folder of the base file.
CWideString ResolvePath(const CWideString& path);
// The same for each element of a comma-separated list (empty elements dropped).
CWideString ResolvePathList(const CWideString& list);
// The portable form of a path; `path` itself is normalised in place
// (expanded, "\" separators, absolute, ".." collapsed).
CWideString& MakePortablePath(CWideString& output, CWideString& path);
CWideString MakePortablePathList(const CWideString& list);
