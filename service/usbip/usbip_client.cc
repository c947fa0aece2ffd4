#include "service/usbip/usbip_client.h"

#include <vector>

#include "protocol/usbip/usbip_ops.h"
#include "service/usbip/kernel_tls.h"

namespace varentad {
namespace {

// A codec error, with the stream's own reason when the stream broke.
std::string Explain(const usbip::WireError& e, const std::string& failure) {
  std::string text = e.what();
  if (!failure.empty()) text += " (" + failure + ")";
  return text;
}

void ReadList(ByteChannel& channel, ServerView* view) {
  usbip::WriteDeviceListRequest(channel);
  const std::vector<usbip::ListedDevice> listed = usbip::ReadDeviceListReply(channel);
  view->devices.reserve(listed.size());
  for (const usbip::ListedDevice& entry : listed) {
    view->devices.push_back(ToRemoteDevice(entry.device));
    for (const usbip::Interface& i : entry.interfaces) {
      view->devices.back().interfaces.push_back(
          {i.bInterfaceClass, i.bInterfaceSubClass, i.bInterfaceProtocol});
    }
  }
}

ImportResult::Code CodeOf(uint32_t status) {
  switch (status) {
    case usbip::kStatusBusy: return ImportResult::kBusy;
    case usbip::kStatusNoDevice: return ImportResult::kNotFound;
    default: return ImportResult::kRefused;
  }
}

}  // namespace

RemoteDevice ToRemoteDevice(const usbip::Device& d) {
  RemoteDevice r;
  r.busid = d.busid;
  r.busnum = d.busnum;
  r.devnum = d.devnum;
  r.speed = d.speed;
  r.vid = d.idVendor;
  r.pid = d.idProduct;
  r.bcdDevice = d.bcdDevice;
  r.usbClass = d.bDeviceClass;
  r.usbSubclass = d.bDeviceSubClass;
  r.usbProtocol = d.bDeviceProtocol;
  r.configValue = d.bConfigurationValue;
  r.numConfigurations = d.bNumConfigurations;
  r.numInterfaces = d.bNumInterfaces;
  return r;
}

ListResult ListDevices(const std::string& host, uint16_t port, uint32_t timeoutMs, int cancelFd,
                       std::shared_ptr<const TlsCredentials> tls) {
  ListResult result;
  const Deadline deadline(timeoutMs, cancelFd);
  UniqueFd fd = ConnectTcp(host, port, deadline, &result.view.ipAddress, &result.reason);
  if (!fd.valid()) return result;
  if (tls) {
    std::unique_ptr<TlsSession> session =
        TlsSession::Open(fd.get(), std::move(tls), host, deadline, &result.reason);
    if (!session) {
      // A stop that cut the handshake short refused nothing.
      result.tlsRefused =
          deadline.cancelFd < 0 || result.reason.find("cancelled") == std::string::npos;
      return result;
    }
    try {
      ReadList(*session, &result.view);
      result.view.reachable = true;
      result.session = session->Description();
      session->Close();
    } catch (const usbip::WireError& e) {
      result.view.devices.clear();
      // In TLS 1.3 a server that refuses this side's certificate (or its
      // lack of one) says so after the handshake, at the first read.
      result.tlsRefused = session->refused();
      result.reason = session->refused() ? session->failure() : Explain(e, session->failure());
    }
    return result;
  }
  TcpChannel channel(fd.get(), deadline);
  try {
    ReadList(channel, &result.view);
    result.view.reachable = true;
  } catch (const usbip::WireError& e) {
    result.view.devices.clear();
    result.reason = Explain(e, channel.failure());
  }
  return result;
}

ImportResult Import(const std::string& host, uint16_t port, const std::string& busid,
                    uint32_t timeoutMs, const KeepAlive& keepAlive,
                    const std::shared_ptr<const TlsCredentials>& tls) {
  ImportResult result;
  if (!usbip::IsValidBusid(busid) || busid.size() >= usbip::kBusidSize) {
    result.code = ImportResult::kRefused;
    result.reason = "busid \"" + busid + "\" cannot be imported";
    return result;
  }
  const Deadline deadline(timeoutMs);
  UniqueFd fd = ConnectTcp(host, port, deadline, &result.ipAddress, &result.reason);
  if (!fd.valid()) return result;
  std::unique_ptr<TlsSession> session;
  if (tls) {
    // The ULP goes on before the first byte: a kernel that cannot carry
    // the session after the import refuses it before the server is asked
    // for anything, and vhci never writes in the clear.
    if (!AttachKernelTls(fd.get(), &result.reason)) {
      result.tlsRefused = true;
      return result;
    }
    session = TlsSession::Open(fd.get(), tls, host, deadline, &result.reason);
    if (!session) {
      result.tlsRefused = true;
      return result;
    }
  }
  usbip::ImportReply reply;
  {
    TcpChannel plain(fd.get(), deadline);
    ByteChannel& channel = session ? static_cast<ByteChannel&>(*session) : plain;
    try {
      usbip::WriteImportRequest(channel, busid);
    } catch (const usbip::WireError& e) {
      result.code = ImportResult::kBadReply;
      result.reason = Explain(e, session ? session->failure() : plain.failure());
      return result;
    }
  }
  const bool shorter = static_cast<uint32_t>(deadline.RemainingMs()) > kImportReplyMs;
  const Deadline replyDeadline(shorter ? kImportReplyMs : 0);
  const Deadline& forReply = shorter ? replyDeadline : deadline;
  TcpChannel plain(fd.get(), forReply);
  if (session) session->SetDeadline(forReply);
  ByteChannel& channel = session ? static_cast<ByteChannel&>(*session) : plain;
  try {
    reply = usbip::ReadImportReply(channel, busid);
  } catch (const usbip::WireError& e) {
    result.code = forReply.RemainingMs() == 0 ? ImportResult::kNoReply : ImportResult::kBadReply;
    // A server that refuses this side's certificate says so here in TLS
    // 1.3, where the reply would be.
    if (session && session->refused()) {
      result.code = ImportResult::kUnreachable;
      result.tlsRefused = true;
      result.reason = session->failure();
    } else {
      result.reason = Explain(e, session ? session->failure() : plain.failure());
    }
    return result;
  }
  result.status = reply.status;
  if (reply.status != usbip::kStatusOk) {
    result.code = CodeOf(reply.status);
    result.reason = "import of " + busid + " refused: " + usbip::StatusName(reply.status);
    return result;
  }
  // From here the kernel holds the session: the GnuTLS session is only
  // freed, never closed (no close_notify), since its sequence numbers are
  // the kernel's now.
  if (session && !HandTlsToKernel(fd.get(), session->native(), &result.reason)) {
    result.code = ImportResult::kUnreachable;
    result.tlsRefused = true;
    return result;
  }
  if (!PrepareForHandover(fd.get(), keepAlive, &result.reason)) {
    result.code = ImportResult::kUnreachable;
    return result;
  }
  result.code = ImportResult::kImported;
  result.device = ToRemoteDevice(reply.device);
  result.devid = usbip::DevId(reply.device);
  result.fd = std::move(fd);
  return result;
}

}  // namespace varentad
