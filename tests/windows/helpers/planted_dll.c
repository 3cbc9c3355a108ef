/* A DLL planted beside the program under a system DLL's name (winhttp.dll,
 * bcrypt.dll, crypt32.dll). Loading it leaves a mark file beside it, named after the
 * DLL: "winhttp.dll.loaded" (PLANTED_NAME; the loader may report the file
 * under the import's spelling, "WINHTTP.dll"). Every export is a stub that fails, so a program that
 * used it would also visibly break. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  wchar_t* slash = path;
  for (wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') slash = p + 1;
  *slash = 0;
  lstrcatW(path, PLANTED_NAME L".loaded");
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  return TRUE;
}

/* WinHTTP's failure: FALSE or NULL. */
__declspec(dllexport) INT_PTR plantedFail(void) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

/* CNG's failure: STATUS_UNSUCCESSFUL. */
__declspec(dllexport) LONG plantedStatus(void) { return (LONG)0xC0000001L; }
