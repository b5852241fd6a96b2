// The firmware update of one camera: an optional gzip decompression, the hand-shake, the image in
// chunks with a running MD5 digest, the digest check, the version gate that decides when success is
// declared, and the clean-up. The procedure is a state machine in ota_status_, driven by one step
// function that re-posts itself on the camera's runner (one chunk per run, so other work on the
// runner interleaves) and by the update events the camera sends.
#include "firmware_update.h"

#include <base/location.h>
#include <base/logging.h>
#include <base/task/task_traits.h>
#include <base/task/thread_pool.h>

#include <mutex>
#include <utility>

// GCC 12 with the sanitizers reports std::regex's own state copies as maybe uninitialized (inside
// the library's automaton); the warning is not about this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "pelo_usb_device.h"

namespace {

using pelo_usb::pb::OTA;

constexpr int kDeviceInfoCommand = 1;
constexpr int kOtaStart = 0;
constexpr int kOtaFile = 1;
constexpr int kOtaDigest = 2;
constexpr int kOtaSkip = 3;
constexpr int kStageHeader = 0;
constexpr int kStageData = 1;
constexpr base::TimeDelta kLowVersionSuccessDelay = base::Seconds(5);
// Progress is reported again once it has moved on by more than this.
constexpr double kProgressStep = 0.01;

std::mutex g_decompress_hook_lock;
std::function<void()> g_before_decompress;

void BeforeDecompress() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_decompress_hook_lock);
    hook = g_before_decompress;
  }
  if (hook) hook();
}

int Status(UpdateStatus status) { return static_cast<int>(status); }

bool HasGzExtension(const std::string& path) {
  const std::string suffix = ".gz";
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void SetBeforeDecompressForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_decompress_hook_lock);
  g_before_decompress = std::move(hook);
}

int CompareVersion(const std::string& current, const std::string& minimum) {
  static const std::regex kVersion(
      "(^v|^V)([0-9][0-9]?)\\.([0-9][0-9]?)\\.([0-9][0-9]?)(_[a-zA-Z0-9]*)?$",
      std::regex::ECMAScript);
  std::smatch have, want;
  if (!std::regex_match(current, have, kVersion)) {
    LOG(ERROR) << "illegal current version expression: " << current;
    return -1;
  }
  if (!std::regex_match(minimum, want, kVersion)) {
    LOG(ERROR) << "illegal minmum version expression: " << minimum;
    return -1;
  }
  for (int part = 2; part <= 4; ++part) {
    int a = std::stoi(have[part].str());
    int b = std::stoi(want[part].str());
    if (a != b) return a < b ? 1 : 0;
  }
  return 0;
}

const char* UpdateStatusName(int status) {
  switch (static_cast<UpdateStatus>(status)) {
    case UpdateStatus::None:
      return "None";
    case UpdateStatus::Ready:
      return "Ready";
    case UpdateStatus::StartTransfer:
      return "StartTransfer";
    case UpdateStatus::InProgress:
      return "InProgress";
    case UpdateStatus::CheckMd5:
      return "CheckMd5";
    case UpdateStatus::Verifying:
      return "Verifying";
    case UpdateStatus::Succeeded:
      return "Succeeded";
    case UpdateStatus::OtaImageInvalid:
      return "OtaImageInvalid";
    case UpdateStatus::OtaMd5CheckFailed:
      return "OtaMd5CheckFailed";
    case UpdateStatus::UsbIOError:
      return "UsbIOError";
    case UpdateStatus::DeviceBusy:
      return "DeviceBusy";
    default:
      break;
  }
  return "UnknownError";
}

void PeloUsbDevice::SetOtaStatus(int value) {
  LOG(INFO) << "SetOtaStatus " << value;
  ota_status_ = value;
}

bool PeloUsbDevice::TransitOtaStatus(UpdateStatus from, UpdateStatus to) {
  int expected = Status(from);
  if (!ota_status_.compare_exchange_strong(expected, Status(to))) return false;
  LOG(INFO) << "SetOtaStatus " << Status(to);
  return true;
}

std::string PeloUsbDevice::image_path() const {
  std::lock_guard<std::mutex> lock(update_lock_);
  return image_ ? image_path_ : std::string();
}

void PeloUsbDevice::BeginUpdate(const std::string& path, uid_t caller) {
  uint64_t update;
  {
    std::lock_guard<std::mutex> lock(update_lock_);
    update = ++update_;
    finished_status_ = -1;
    update_caller_ = caller;
  }
  UpdatePrepare(path, update);
}

void PeloUsbDevice::UpdatePrepare(const std::string& path, uint64_t update) {
  std::unique_lock<std::mutex> lock(update_lock_);
  if (update != update_) return;  // a newer update took over
  image_path_ = path;
  if (HasGzExtension(path) && ota_status() != Status(UpdateStatus::Decompress)) {
    SetOtaStatus(Status(UpdateStatus::Decompress));
    const uid_t caller = update_caller_;
    auto weak = GetWeakPtr();
    scoped_refptr<base::SequencedTaskRunner> runner = task_runner_;
    base::ThreadPool::PostTask(
        FROM_HERE, {base::MayBlock()}, base::OnceClosure([path, caller, weak, runner, update] {
          BeforeDecompress();
          DecompressResult result = DecompressFirmwareImage(path, caller);
          if (result.error != 0) {
            LOG(ERROR) << "ota gz file decompress error, set an invalid path for ota image, error "
                       << result.error;
          }
          runner->PostTask(FROM_HERE,
                           base::OnceClosure([weak, result = std::move(result), update]() mutable {
                             if (weak) weak->OnDecompressed(std::move(result), update);
                           }));
        }));
    return;
  }
  std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, update_caller_);
  if (!image) {
    LOG(ERROR) << "Firmware is not a valid file";
    image_.reset();
    SetOtaStatus(Status(UpdateStatus::OtaImageInvalid));
    finished_status_ = Status(UpdateStatus::OtaImageInvalid);
    lock.unlock();
    ReportUpdate(Status(UpdateStatus::OtaImageInvalid), 0.0);
    return;
  }
  const int64_t size = image->size();
  image_ = std::move(image);
  SetOtaStatus(Status(UpdateStatus::Ready));
  LOG(INFO) << "Firmware path " << path << " size " << size;
  lock.unlock();
  ReportUpdate(Status(UpdateStatus::Ready), 0.0);
  PostUpdateStep(update);
}

void PeloUsbDevice::OnDecompressed(DecompressResult result, uint64_t update) {
  {
    std::lock_guard<std::mutex> lock(update_lock_);
    if (update != update_) {
      // Replaced while it ran: the newer update goes on undisturbed, and the file made for the
      // old one goes too, unless the newer one is sending that very file.
      if (result.output && !(image_ && image_->SameFileAs(*result.output))) {
        result.output->RemoveFile();
      }
      LOG(INFO) << "ota gz file decompressed for a replaced update; result discarded";
      return;
    }
  }
  UpdatePrepare(result.output ? result.output->path() : std::string(), update);
}

void PeloUsbDevice::PostUpdateStep(uint64_t update, base::TimeDelta delay) {
  auto weak = GetWeakPtr();
  base::OnceClosure step([weak, update] {
    if (weak) weak->UpdateFirmware(update);
  });
  if (delay.is_zero()) {
    task_runner_->PostTask(FROM_HERE, std::move(step));
  } else {
    clock()->PostDelayedTask(task_runner_, std::move(step), delay);
  }
}

int PeloUsbDevice::SendOta(OTA ota) {
  Packet packet;
  // Swapped in, not copied: a data chunk carries 4 KB of the image.
  packet.mutable_device_control()->mutable_ota()->Swap(&ota);
  return WritePacket(packet.SerializeAsString());
}

void PeloUsbDevice::ReportUpdate(int status, double progress) {
  if (update_status_callback_) update_status_callback_.Run(status, address_, progress);
}

void PeloUsbDevice::UpdateFirmware(uint64_t update) {
  std::unique_lock<std::mutex> lock(update_lock_);
  if (update != update_) return;  // a step of an update that was replaced
  const int status = ota_status();
  switch (static_cast<UpdateStatus>(status)) {
    case UpdateStatus::Ready: {
      lock.unlock();
      OTA start;
      start.set_command(kOtaStart);
      SendOta(std::move(start));
      LOG(INFO) << "OTA start";
      return;  // the camera's acceptance continues
    }
    case UpdateStatus::StartTransfer: {
      const int64_t size = image_ ? image_->size() : 0;
      bytes_sent_ = 0;
      progress_ = 0.0;
      last_reported_progress_ = -1.0;  // the first chunk always reports
      base::MD5Init(&md5_);
      lock.unlock();
      OTA header;
      header.set_command(kOtaFile);
      header.mutable_file()->set_stage(kStageHeader);
      header.mutable_file()->set_size(static_cast<int32_t>(size));
      SendOta(std::move(header));
      LOG(INFO) << "OTA transfer start";
      TransitOtaStatus(UpdateStatus::StartTransfer, UpdateStatus::InProgress);
      PostUpdateStep(update);
      return;
    }
    case UpdateStatus::InProgress: {
      std::string data;
      if (image_) {
        // No further than the size the header announced, should the file grow meanwhile.
        const uint64_t left = static_cast<uint64_t>(image_->size()) - bytes_sent_;
        data.resize(static_cast<size_t>(std::min<uint64_t>(kOtaChunkSize, left)));
        const int64_t count = data.empty() ? 0 : image_->Read(data.data(), data.size());
        data.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
      }
      if (data.empty()) {
        const double progress = progress_;
        lock.unlock();
        LOG(INFO) << "OTA transfer done";
        if (TransitOtaStatus(UpdateStatus::InProgress, UpdateStatus::CheckMd5)) {
          ReportUpdate(Status(UpdateStatus::CheckMd5), progress);
        }
        PostUpdateStep(update);
        return;
      }
      OTA chunk;
      chunk.set_command(kOtaFile);
      chunk.mutable_file()->set_stage(kStageData);
      chunk.mutable_file()->mutable_chunk()->set_offset(static_cast<int32_t>(bytes_sent_));
      bytes_sent_ += data.size();
      base::MD5Update(&md5_, data);
      progress_ = static_cast<double>(bytes_sent_) / static_cast<double>(image_->size());
      const bool report = progress_ - last_reported_progress_ > kProgressStep;
      if (report) last_reported_progress_ = progress_;
      const double progress = progress_;
      lock.unlock();
      chunk.mutable_file()->mutable_chunk()->set_data(std::move(data));
      SendOta(std::move(chunk));  // a failed write is logged by the link; the transfer goes on
      if (report) ReportUpdate(Status(UpdateStatus::InProgress), progress);
      PostUpdateStep(update);
      return;
    }
    case UpdateStatus::CheckMd5: {
      base::MD5Digest digest;
      base::MD5Final(&digest, &md5_);
      base::MD5Init(&md5_);
      lock.unlock();
      const std::string sum = base::MD5DigestToBase16(digest);
      LOG(INFO) << "md5 sum " << sum;
      OTA check;
      check.set_command(kOtaDigest);
      check.set_md5_sum(sum);
      SendOta(std::move(check));
      // The camera may have answered already; its verdict stands.
      TransitOtaStatus(UpdateStatus::CheckMd5, UpdateStatus::Verifying);
      PostUpdateStep(update);
      return;
    }
    case UpdateStatus::Verifying: {
      const double progress = progress_;
      lock.unlock();
      LOG(INFO) << "OTA Verifing";
      ReportUpdate(status, progress);
      std::string info = cached_info();
      if (!info.empty()) {
        RunVersionGate(info, update);
        return;
      }
      Packet request;
      request.mutable_device_control()->set_command(kDeviceInfoCommand);
      auto weak = GetWeakPtr();
      if (Request(request, ResponseCallback([weak, update](const std::string& payload) {
                    if (!weak) return;
                    weak->set_cached_info(payload);
                    weak->RunVersionGate(payload, update);
                  })) < 0) {
        LOG(INFO) << "GetCameraInfo request failed";
      }
      return;
    }
    case UpdateStatus::Skipped: {
      lock.unlock();
      LOG(INFO) << "OTA Skipped, directly return";
      OTA skip;
      skip.set_command(kOtaSkip);
      SendOta(std::move(skip));
      return;  // the image stays open until the next update or detach
    }
    case UpdateStatus::None:
    case UpdateStatus::Decompress:
      lock.unlock();
      PostUpdateStep(update);
      return;
    default:
      break;
  }
  // Succeeded, or a failure: reported once. The image goes first, so that whoever hears the
  // outcome finds the update's files as they stay.
  if (finished_status_ == status) return;
  finished_status_ = status;
  std::unique_ptr<FirmwareImage> image = std::move(image_);
  const double progress = progress_;
  lock.unlock();
  if (status == Status(UpdateStatus::Succeeded)) {
    LOG(INFO) << "OTA Succeeded";
  } else {
    LOG(ERROR) << "OTA get error " << status;
  }
  if (image) image->RemoveFile();
  ReportUpdate(status, progress);
}

void PeloUsbDevice::RunVersionGate(const std::string& info, uint64_t update) {
  Packet packet;
  if (!packet.ParseFromString(info) || !packet.has_device_control() ||
      !packet.device_control().has_device_info()) {
    return;
  }
  if (CompareVersion(packet.device_control().device_info().firmware_version(),
                     kMinimumOtaVersion) != 1) {
    return;  // success waits for the camera's event
  }
  {
    std::lock_guard<std::mutex> lock(update_lock_);
    if (update != update_) return;
  }
  LOG(INFO) << "Low camera version delay OTA succcess signale";
  // Only an update still waiting for its verdict succeeds; a failure reported meanwhile stands.
  if (TransitOtaStatus(UpdateStatus::Verifying, UpdateStatus::Succeeded)) {
    PostUpdateStep(update, kLowVersionSuccessDelay);
  }
}

uint64_t PeloUsbDevice::current_update() const {
  std::lock_guard<std::mutex> lock(update_lock_);
  return update_;
}

void PeloUsbDevice::FailOtaFromEvent(UpdateStatus status) {
  const int previous = ota_status_.exchange(Status(status));
  LOG(INFO) << "SetOtaStatus " << Status(status);
  // While the update waits for the camera no step is queued: one is posted so that the failure is
  // reported rather than lost.
  if (previous == Status(UpdateStatus::Ready) || previous == Status(UpdateStatus::Verifying)) {
    PostUpdateStep(current_update());
  }
}

void PeloUsbDevice::OnOtaDigestError() {
  // Only a digest being checked, or just accepted, can turn out to be wrong.
  int status = ota_status();
  while (status == Status(UpdateStatus::Verifying) || status == Status(UpdateStatus::Succeeded)) {
    if (ota_status_.compare_exchange_weak(status, Status(UpdateStatus::OtaMd5CheckFailed))) {
      LOG(INFO) << "SetOtaStatus " << Status(UpdateStatus::OtaMd5CheckFailed);
      if (status == Status(UpdateStatus::Verifying)) PostUpdateStep(current_update());
      return;
    }
  }
}

void PeloUsbDevice::OnOtaEvent(const OTA& ota) {
  LOG(INFO) << "DispatchOtaEvent";
  switch (ota.event()) {
    case 0:
      LOG(INFO) << "OTA event " << ota.command();
      break;
    case 1:
      if (TransitOtaStatus(UpdateStatus::Ready, UpdateStatus::StartTransfer)) {
        // Reported before the step runs, so the signals come in the order of the procedure.
        ReportUpdate(Status(UpdateStatus::StartTransfer), 0.0);
        PostUpdateStep(current_update());
      }
      break;
    case 2:
      FailOtaFromEvent(UpdateStatus::UsbIOError);
      break;
    case 3:
      FailOtaFromEvent(UpdateStatus::OtaMd5CheckFailed);
      break;
    case 4:
      SetOtaStatus(Status(UpdateStatus::DeviceBusy));
      PostUpdateStep(current_update());
      break;
    case 5:
      LOG(INFO) << "DispatchOtaEvent SUCCESS";
      SetOtaStatus(Status(UpdateStatus::Succeeded));
      PostUpdateStep(current_update());
      break;
    default:
      break;
  }
}
