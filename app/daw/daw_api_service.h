#pragma once
// The workstation's conversation with the processing service, and the
// persistence of the project (autosave, archives). UI thread only.
namespace tonvik {

class TonvikDAWState;

class DawApiService {
 public:
  explicit DawApiService(TonvikDAWState& state) : state_(state) {}
  DawApiService(const DawApiService&) = delete;
  DawApiService& operator=(const DawApiService&) = delete;

 protected:
  TonvikDAWState& state_;
};

}  // namespace tonvik
