// macOS: the keyboard input source through Carbon's Text Input Sources.
#include <Carbon/Carbon.h>
#include <dispatch/dispatch.h>

#include "window/ime.h"

namespace kestrune {

namespace {

std::string currentSource() {
  TISInputSourceRef src = TISCopyCurrentKeyboardInputSource();
  if (!src) return "";
  auto id = static_cast<CFStringRef>(TISGetInputSourceProperty(src, kTISPropertyInputSourceID));
  if (id) CFRetain(id);
  CFRelease(src);
  if (!id) return "";
  char buf[256] = {0};
  bool ok = CFStringGetCString(id, buf, sizeof buf, kCFStringEncodingASCII);
  CFRelease(id);
  return ok ? std::string(buf) : std::string();
}

int selectSource(const std::string& want) {
  CFStringRef id =
      CFStringCreateWithCString(kCFAllocatorDefault, want.c_str(), kCFStringEncodingASCII);
  if (!id) return -1;
  const void* keys[] = {kTISPropertyInputSourceID};
  const void* values[] = {id};
  CFDictionaryRef filter =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CFRelease(id);
  if (!filter) return -1;
  CFArrayRef list = TISCreateInputSourceList(filter, true);
  CFRelease(filter);
  if (!list) return -1;
  if (CFArrayGetCount(list) == 0) {
    CFRelease(list);
    return -1;
  }
  auto src = static_cast<TISInputSourceRef>(const_cast<void*>(CFArrayGetValueAtIndex(list, 0)));
  CFRetain(src);
  CFRelease(list);
  OSStatus st = TISSelectInputSource(src);
  CFRelease(src);
  return static_cast<int>(st);
}

void runJob(void* ctx) {
  auto* f = static_cast<std::function<void()>*>(ctx);
  (*f)();
  delete f;
}

}  // namespace

ImePlatform systemImePlatform() {
  ImePlatform p;
  p.current = currentSource;
  p.select = selectSource;
  p.runOnMain = [](std::function<void()> f) {
    dispatch_async_f(dispatch_get_main_queue(), new std::function<void()>(std::move(f)), runJob);
  };
  return p;
}

}  // namespace kestrune
