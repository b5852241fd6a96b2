// A wrapper managing emulated devices plugged before it starts (the enumeration takes them), with
// every read loop running; the fixture of the tests that drive the wrapper's camera operations.
#ifndef CAMERAD_TESTS_MANAGED_CAMERAS_H_
#define CAMERAD_TESTS_MANAGED_CAMERAS_H_

#include <base/logging_testing.h>
#include <base/test/task_environment.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "camera_sim.h"
#include "libusb_wrapper.h"
#include "usb_test_support.h"
#include "usb_transfer_map.h"

namespace camerad_testing {

class ManagedCamerasTest : public testing::Test {
 protected:
  static constexpr uint8_t kCamera = 5;
  static constexpr uint8_t kTap = 6;

  void SetUp() override {
    ASSERT_TRUE(camera_sim::Simulator::InMockEnvironment()) << "run under umockdev-wrapper";
  }

  void TearDown() override {
    wrapper_.reset();
    EXPECT_EQ(UsbTransferMap::Get().size(), 0u);
  }

  // Plugs the devices, starts the wrapper and waits until each is managed with its header read
  // outstanding. Request ids and time-outs run on clock_.
  void Start(const std::vector<std::pair<camera_sim::DeviceModel, uint8_t>>& devices) {
    for (const auto& [model, address] : devices) sim_[address] = simulator_.Plug(model, address);
    wrapper_ = std::make_unique<LibusbWrapper>(DeviceStatusCallback());
    ASSERT_TRUE(wrapper_->RegisterHotplug(DeviceStatusCallback()));
    libusb_context* context = wrapper_->context();
    ASSERT_TRUE(DrainRunner(wrapper_->task_runner(),
                            [context] { libusb_interrupt_event_handler(context); }));
    for (const auto& [model, address] : devices) {
      auto device = wrapper_->FindDevice(address);
      ASSERT_NE(device, nullptr);
      device->set_clock_for_testing(&clock_);
      ASSERT_TRUE(sim_[address]->WaitUntil(
          [](const camera_sim::SimDevice& d) { return d.PendingInTransfers() == 1; }));
    }
  }

  // Starts with one camera at kCamera.
  void StartWithCamera() { Start({{camera_sim::DeviceModel::Camera(), kCamera}}); }

  camera_sim::SimDevice& sim(uint8_t address) { return *sim_.at(address); }

  logging::testing::LogCapture log_;
  camera_sim::Simulator simulator_;
  base::test::TaskEnvironment tasks_;
  // Outlive the wrapper: requests still waiting at the end are ended when it goes.
  Responses responses_;
  ManualClock clock_;
  std::map<uint8_t, std::shared_ptr<camera_sim::SimDevice>> sim_;
  std::unique_ptr<LibusbWrapper> wrapper_;
};

}  // namespace camerad_testing

#endif  // CAMERAD_TESTS_MANAGED_CAMERAS_H_
