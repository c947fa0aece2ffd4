// The local-device scanner over small sysfs trees, and the watcher seeing
// devices plugged in and out.
#include "service/host/local_devices.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace varentad {

// Found by GoogleTest beside the type, for readable failures.
void PrintTo(const LocalDevice& d, std::ostream* os) {
  *os << d.busid << " " << std::hex << d.vid << ":" << d.pid << " class " << int(d.usbClass) << "/"
      << int(d.usbSubclass) << "/" << int(d.usbProtocol) << " '" << d.manufacturer << "' '"
      << d.product << "' '" << d.serial << "'";
}

namespace {

namespace fs = std::filesystem;

// Attribute files of one device or interface directory.
using Files = std::map<std::string, std::string>;

// The default class 00 means that the class is given per interface, so such a device makes the
// scanner look at its interfaces. A newline is added to vid and pid, as sysfs has it, but cls must
// bring its own.
Files Device(const char* vid, const char* pid, const char* cls = "00\n") {
  return {{"idVendor", std::string(vid) + "\n"},
          {"idProduct", std::string(pid) + "\n"},
          {"bDeviceClass", cls},
          {"bDeviceSubClass", "00\n"},
          {"bDeviceProtocol", "00\n"}};
}

// All three values get their newline here, unlike the class passed to Device.
Files Interface(const char* cls, const char* sub, const char* proto) {
  return {{"bInterfaceClass", std::string(cls) + "\n"},
          {"bInterfaceSubClass", std::string(sub) + "\n"},
          {"bInterfaceProtocol", std::string(proto) + "\n"}};
}

// The map is taken by value, so a shared base such as `good` stays unchanged and calls can be
// nested to set several attributes.
Files With(Files f, const std::string& name, const std::string& text) {
  f[name] = text;
  return f;
}

// Leaves an attribute file out altogether, which is a different case from a file with empty or bad
// text.
Files Without(Files f, const std::string& name) {
  f.erase(name);
  return f;
}

// A sysfs tree as the kernel lays it out: the device directories under
// devices/, and a link per device and interface in bus/usb/devices.
class SysfsTree {
 public:
  // Both folders exist from the start, so a tree without devices still has an empty
  // bus/usb/devices to scan.
  SysfsTree() {
    char tmpl[] = "/tmp/varenta-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/bus/usb/devices");
    fs::create_directories(root_ + "/devices/usb1");
  }
  ~SysfsTree() { fs::remove_all(root_); }

  // name "1-1" or "1-1:1.0" (then inside its device's directory), below
  // the host controller's root hub at `bus`.
  void Add(const std::string& name, const Files& files, const std::string& bus = "devices/usb1") {
    std::string rel = bus + "/" + name;
    size_t colon = name.find(':');
    // An interface goes inside its device: "1-1:1.0" becomes devices/usb1/1-1/1-1:1.0. A device
    // must be added before its interfaces, since the rename below cannot replace a folder that
    // already has something in it.
    if (colon != std::string::npos) rel = bus + "/" + name.substr(0, colon) + "/" + name;
    // Built beside the tree and moved in, so a watcher never sees half a device.
    std::string staging = root_ + "/staging-" + name;
    fs::create_directories(staging);
    for (const auto& [file, text] : files)
      std::ofstream(staging + "/" + file, std::ios::binary) << text;
    // Makes the controller's folders when `bus` is not the default, and the device's folder when
    // an interface is added without its device, as with "1-0:1.0".
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    // Staging and target lie under the same root, so the rename is one atomic step.
    fs::rename(staging, root_ + "/" + rel);
    // The link comes last, once its target is complete. It is relative: three steps up from
    // bus/usb/devices is the root of the tree.
    fs::create_directory_symlink("../../../" + rel, root_ + "/bus/usb/devices/" + name);
  }
  // Takes the link away first, so that the device leaves the bus list before its files start to
  // go. It works only for devices on the default bus.
  void Remove(const std::string& name) {
    fs::remove(root_ + "/bus/usb/devices/" + name);
    fs::remove_all(root_ + "/devices/usb1/" + name);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The strings default to empty, which is also what a scan gives for an attribute that is absent.
LocalDevice Expected(const char* busid, uint16_t vid, uint16_t pid, uint8_t cls, uint8_t sub,
                     uint8_t proto, const std::string& m = "", const std::string& p = "",
                     const std::string& s = "") {
  LocalDevice d;
  d.busid = busid;
  d.vid = vid;
  d.pid = pid;
  d.usbClass = cls;
  d.usbSubclass = sub;
  d.usbProtocol = proto;
  d.manufacturer = m;
  d.product = p;
  d.serial = s;
  return d;
}

TEST(ScanLocalDevices, ReadsTheDemoTree) {
  // This tree is part of the sources and is found through a path set at build time, so the test
  // doesn't depend on the working directory.
  std::vector<LocalDevice> got = ScanLocalDevices(VARENTA_SOURCE_DIR "/tests/sysfs/demo");
  std::vector<LocalDevice> want = {
      Expected("1-1", 0x046d, 0xc31c, 3, 1, 1, "Logitech", "USB Keyboard"),
      Expected("1-2", 0x0781, 0x5583, 8, 6, 0x50, "SanDisk", "Ultra Fit", "4C530001230815115083"),
  };
  EXPECT_EQ(got, want);
}

TEST(ScanLocalDevices, NoDeviceDirectoryIsAnEmptyList) {
  EXPECT_TRUE(ScanLocalDevices("/nonexistent/sysfs").empty());
}

// The entries are a vector and not a map because they are added in the order written, devices
// ahead of their interfaces.
struct ScanCase {
  const char* what;
  std::vector<std::pair<std::string, Files>> entries;
  std::vector<LocalDevice> want;
};

TEST(ScanLocalDevices, Cases) {
  const std::string longText(600, 'x');
  // 254 ASCII bytes then a two-byte character: cut before it, not inside.
  const std::string utf8Edge = std::string(254, 'a') + "\xc3\xa9" + "tail";
  // The mixed case of "3C4d" shows that hex digits are read either way. Class ff is not zero, so
  // no interface is needed to settle it.
  const Files good = Device("1a2b", "3C4d", "ff\n");
  // Optional strings that are absent, too long or cut short still leave a device in the list,
  // while a bad id or class drops it. In the boundary case 254 + 2 bytes make 256, one over the
  // limit of 255, so the whole character goes and 254 bytes remain. The interface cases add 1.1
  // before 1.0 to show that the number decides, not the order of creation. Bus ids sort by number:
  // 1-2.3 comes before 1-2.10, and 2-1 before 10-1.
  const ScanCase cases[] = {
      {"all attributes",
       {{"2-3", With(With(With(good, "manufacturer", "Acme\n"), "product", "Widget\n"), "serial",
                     "S1\n")}},
       {Expected("2-3", 0x1a2b, 0x3c4d, 0xff, 0, 0, "Acme", "Widget", "S1")}},
      {"strings absent", {{"2-3", good}}, {Expected("2-3", 0x1a2b, 0x3c4d, 0xff, 0, 0)}},
      {"string without newline or with CRLF",
       {{"2-3", With(With(good, "product", "Widget"), "manufacturer", "Acme\r\n")}},
       {Expected("2-3", 0x1a2b, 0x3c4d, 0xff, 0, 0, "Acme", "Widget")}},
      {"over-long string cut to 255 bytes",
       {{"2-3", With(good, "product", longText)}},
       {Expected("2-3", 0x1a2b, 0x3c4d, 0xff, 0, 0, "", std::string(255, 'x'))}},
      {"cut on a character boundary",
       {{"2-3", With(good, "product", utf8Edge)}},
       {Expected("2-3", 0x1a2b, 0x3c4d, 0xff, 0, 0, "", std::string(254, 'a'))}},
      {"zero byte ends a string",
       {{"2-3", With(good, "serial", std::string("AB\0CD\n", 6))}},
       {Expected("2-3", 0x1a2b, 0x3c4d, 0xff, 0, 0, "", "", "AB")}},
      {"idVendor missing", {{"2-3", Without(good, "idVendor")}}, {}},
      {"bDeviceClass missing", {{"2-3", Without(good, "bDeviceClass")}}, {}},
      {"idProduct not hex", {{"2-3", With(good, "idProduct", "zz12\n")}}, {}},
      {"idVendor too long", {{"2-3", With(good, "idVendor", "12345\n")}}, {}},
      {"idVendor too short", {{"2-3", With(good, "idVendor", "123\n")}}, {}},
      {"idVendor with a sign", {{"2-3", With(good, "idVendor", "-123\n")}}, {}},
      {"class of three digits", {{"2-3", With(good, "bDeviceClass", "100\n")}}, {}},
      {"idVendor far too long", {{"2-3", With(good, "idVendor", longText)}}, {}},
      {"class 0 takes the first interface's class",
       {{"1-1", Device("046d", "c31c")},
        {"1-1:1.1", Interface("08", "06", "50")},
        {"1-1:1.0", Interface("03", "01", "02")}},
       {Expected("1-1", 0x046d, 0xc31c, 3, 1, 2)}},
      {"class 0 and an unreadable first interface",
       {{"1-1", Device("046d", "c31c")},
        {"1-1:1.0", Without(Interface("03", "01", "02"), "bInterfaceProtocol")},
        {"1-1:1.1", Interface("08", "06", "50")}},
       {Expected("1-1", 0x046d, 0xc31c, 8, 6, 0x50)}},
      {"class 0 without interfaces",
       {{"1-1", Device("046d", "c31c")}},
       {Expected("1-1", 0x046d, 0xc31c, 0, 0, 0)}},
      {"a class of its own is kept",
       {{"1-1", Device("0bda", "5411", "09\n")}, {"1-1:1.0", Interface("03", "01", "01")}},
       {Expected("1-1", 0x0bda, 0x5411, 9, 0, 0)}},
      {"root hubs and interfaces are not listed",
       {{"usb1", Device("1d6b", "0002", "09\n")},
        {"1-0:1.0", Interface("09", "00", "00")},
        {"1-1", good},
        {"1-1:1.0", Interface("03", "01", "01")}},
       {Expected("1-1", 0x1a2b, 0x3c4d, 0xff, 0, 0)}},
      {"names that are not bus ids",
       {{"1-", good},
        {"-1", good},
        {"1-1.", good},
        {"1-1..2", good},
        {"a-1", good},
        {"1-1x", good}},
       {}},
      {"devices behind hubs, in reading order",
       {{"1-10", good},
        {"1-2", good},
        {"1-2.10", good},
        {"1-2.3", good},
        {"10-1", good},
        {"2-1", good}},
       {Expected("1-2", 0x1a2b, 0x3c4d, 0xff, 0, 0), Expected("1-2.3", 0x1a2b, 0x3c4d, 0xff, 0, 0),
        Expected("1-2.10", 0x1a2b, 0x3c4d, 0xff, 0, 0),
        Expected("1-10", 0x1a2b, 0x3c4d, 0xff, 0, 0), Expected("2-1", 0x1a2b, 0x3c4d, 0xff, 0, 0),
        Expected("10-1", 0x1a2b, 0x3c4d, 0xff, 0, 0)}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, removed at the end of the pass, keeps one case's devices out of
    // the next.
    SysfsTree tree;
    for (const auto& [name, files] : c.entries) tree.Add(name, files);
    EXPECT_EQ(ScanLocalDevices(tree.root()), c.want);
  }
}

// A device attached through vhci_hcd is a remote device shown under its
// server; in the local list it would be there twice.
TEST(ScanLocalDevices, DevicesBelowAVhciControllerAreLeftOut) {
  SysfsTree tree;
  tree.Add("1-1", Device("046d", "c31c", "03\n"));
  // Another virtual controller, also under devices/platform, is the counterexample: its device
  // stays, so being on the platform bus is not what excludes one.
  tree.Add("2-1", Device("0781", "5581"), "devices/platform/dummy_hcd.0/usb2");
  tree.Add("3-1", Device("0781", "5581"), "devices/platform/vhci_hcd.0/usb3");
  tree.Add("3-1:1.0", Interface("08", "06", "50"), "devices/platform/vhci_hcd.0/usb3");
  // A second controller number and a bus number of two digits show that the rule is not tied to
  // vhci_hcd.0.
  tree.Add("18-2", Device("1d6b", "0104"), "devices/platform/vhci_hcd.7/usb18");
  std::vector<std::string> busids;
  for (const LocalDevice& d : ScanLocalDevices(tree.root())) busids.push_back(d.busid);
  EXPECT_EQ(busids, (std::vector<std::string>{"1-1", "2-1"}));
}

TEST(ScanLocalDevices, ADanglingLinkIsSkipped) {
  SysfsTree tree;
  tree.Add("1-1", Device("046d", "c31c", "03\n"));
  // The link points to a folder that was never made, as a scan may find it when a device goes away
  // in the middle.
  fs::create_directory_symlink("../../../devices/usb1/1-9", tree.root() + "/bus/usb/devices/1-9");
  std::vector<LocalDevice> got = ScanLocalDevices(tree.root());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].busid, "1-1");
}

TEST(ScanLocalDevices, AFifoInPlaceOfAnAttributeDoesNotStallTheScan) {
  SysfsTree tree;
  tree.Add("1-1", Device("046d", "c31c", "03\n"));
  // A plain blocking open of a FIFO for reading waits until someone opens it for writing, and here
  // nobody does. The scan must come back with the device listed and the product empty.
  ASSERT_EQ(mkfifo((tree.root() + "/devices/usb1/1-1/product").c_str(), 0644), 0);
  std::vector<LocalDevice> got = ScanLocalDevices(tree.root());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].product, "");
}

// What the watcher reported, for a test thread to wait on.
class Reports {
 public:
  // The list is copied under the lock, so the caller's vector may change or go once this returns.
  void Add(const std::vector<LocalDevice>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.push_back(list);
    cv_.notify_all();
  }
  // Waits (at most 10 s, far above the half-second poll) for report n.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is the total so far, so a report that came before the wait counts at once, and
    // WaitFor(2) means two since the beginning.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lists_.size() >= n; });
  }
  // Returns a copy, which the test can read without the lock while further reports come in.
  std::vector<std::vector<LocalDevice>> Lists() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<LocalDevice>> lists_;
};

std::vector<std::string> Busids(const std::vector<LocalDevice>& list) {
  std::vector<std::string> ids;
  for (const LocalDevice& d : list) ids.push_back(d.busid);
  return ids;
}

TEST(LocalDeviceWatcher, SeesDevicesPluggedInAndOut) {
  SysfsTree tree;
  tree.Add("1-1", Device("046d", "c31c", "03\n"));
  // Declared before the watcher and so destroyed after it: the callback holds a reference to it.
  Reports reports;
  LocalDeviceWatcher watcher(tree.root(),
                             [&](const std::vector<LocalDevice>& l) { reports.Add(l); });
  EXPECT_TRUE(watcher.Current().empty()) << "nothing before the start";
  watcher.Start();
  // Read straight after Start with no wait, so the first scan must be finished by the time Start
  // returns.
  EXPECT_EQ(Busids(watcher.Current()), std::vector<std::string>{"1-1"});

  tree.Add("1-2", With(Device("0781", "5583", "08\n"), "serial", "4C53\n"));
  ASSERT_TRUE(reports.WaitFor(1));
  // The first report already has both devices: what Start found is available from Current but is
  // not reported as a change.
  EXPECT_EQ(Busids(reports.Lists()[0]), (std::vector<std::string>{"1-1", "1-2"}));
  EXPECT_EQ(reports.Lists()[0][1].serial, "4C53");
  EXPECT_EQ(Busids(watcher.Current()), (std::vector<std::string>{"1-1", "1-2"}));

  tree.Remove("1-1");
  ASSERT_TRUE(reports.WaitFor(2));
  // Each report carries the full list as it now stands, not the difference, so only 1-2 is left.
  EXPECT_EQ(Busids(reports.Lists()[1]), std::vector<std::string>{"1-2"});
  EXPECT_EQ(Busids(watcher.Current()), std::vector<std::string>{"1-2"});
}

TEST(LocalDeviceWatcher, ReportsOnlyChanges) {
  SysfsTree tree;
  tree.Add("1-1", Device("046d", "c31c", "03\n"));
  Reports reports;
  {
    LocalDeviceWatcher watcher(tree.root(),
                               [&](const std::vector<LocalDevice>& l) { reports.Add(l); });
    watcher.Start();
    // A change that is not a plug: the product string now reads otherwise.
    // Replaced whole, so no scan sees it half-written.
    const std::string product = tree.root() + "/devices/usb1/1-1/product";
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the rename puts it in place.
    std::ofstream(product + ".tmp") << "Renamed\n";
    fs::rename(product + ".tmp", product);
    ASSERT_TRUE(reports.WaitFor(1));
    // Several polls later nothing more has been reported.
    usleep(1600 * 1000);
  }
  // The pause of 1.6 s spans about three polls of half a second. The watcher has been destroyed by
  // now, so the count is final.
  ASSERT_EQ(reports.Lists().size(), 1u);
  EXPECT_EQ(reports.Lists()[0][0].product, "Renamed");
}

TEST(LocalDeviceWatcher, StopsWhenDestroyedWithoutStart) {
  Reports reports;
  // Start is not called, so the destructor at the end of the test must cope with a watcher that
  // never began.
  LocalDeviceWatcher watcher("/nonexistent",
                             [&](const std::vector<LocalDevice>& l) { reports.Add(l); });
  EXPECT_TRUE(watcher.Current().empty());
}

}  // namespace
}  // namespace varentad
