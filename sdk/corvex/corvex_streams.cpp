// The Corvex stand-in's live streams: a login's channel streamed from its device's clip through the
// private framing to the data callback, with the world's codec switch and the fisheye lens news.
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "corvex/corvex.h"
#include "corvex/corvex_state.h"
#include "sim/sdk_call.h"

using namespace tavro_corvex::internal;

namespace {

// ---- Stream sinks ---------------------------------------------------------------------------------------------------

// The stream's video profile with the other codec (H.264 <-> H.265).
VideoProfile OtherCodec(VideoProfile video) {
    video.codec = video.codec == "h265" ? "h264" : "h265";
    return video;
}

// Applies the world's codec switch once the stream has sent the frames before it: the pump walks
// the other codec's clip from the next frame on. The clip is made while the switch is still ahead.
void SwitchCodecWhenDue(Stream &s, const StreamControls &controls) {
    if (s.switched || controls.switchCodecAt < 0) return;
    const VideoProfile other = OtherCodec(s.video);
    if (s.framer->FramesSent() < controls.switchCodecAt) {
        if (!s.otherClip) s.otherClip = tavro_sim::GetClip(other);
        return;
    }
    s.video = other;
    s.switched = true;
    s.pump->SetVideo(other);
}

// A fisheye camera announces its lens after the stream's second picture and then every period
// (world.h, "Fisheye"); a device without a lens is looked at again once a second.
void SendLensWhenDue(Stream &s) {
    if (s.framer->FramesSent() < 2) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < s.nextLensAt) return;
    const int64_t period = TheWorld().FisheyeInfoPeriodMs(s.login->deviceId);
    s.nextLensAt = now + std::chrono::milliseconds(period > 0 ? period : 1000);
    if (period <= 0) return;
    for (const tavro_sim::InfoFramePayload &info : TheWorld().FisheyeInfoFrames(s.login->deviceId)) {
        s.framer->Info(static_cast<uint8_t>(info.kind), info.data);
    }
}

void StartLiveStream(const std::shared_ptr<Stream> &stream, const DeviceProfile &device) {
    tavro_corvex::LiveSource source;
    source.name = device.name;
    source.serial = device.serial;
    source.model = device.deviceText;
    source.firmware = device.firmware;
    source.channel = stream->channel;
    source.streamType = stream->streamType;
    Stream *raw = stream.get();  // the framer lives inside the stream
    stream->framer =
        std::make_unique<tavro_corvex::LiveFramer>(source, [raw](int32_t dataType, const uint8_t *data, size_t size) {
            // A stop from inside the callback ends the stream between two pieces of one frame too.
            if (raw->pump->Stopping()) return;
            raw->data.Call([&](CorvexDataCallback fn, void *user) {
                tavro_sim::StreamBlock block;
                block.stream = raw->handle;
                block.channel = raw->channel;
                block.streamType = raw->streamType;
                block.dataType = dataType;
                TheWorld().LogStreamBlock(raw->login->deviceId, block, data, size);
                fn(raw->handle, dataType, data, static_cast<int32_t>(size), user);
            });
        });

    std::weak_ptr<Stream> weak = stream;
    auto video = [weak](const EncodedFrame &frame, int64_t) {
        std::shared_ptr<Stream> s = weak.lock();
        if (!s) return;
        if (s->data.Empty()) {
            // Nothing goes out while no callback is set, and what comes once one is starts with a key frame.
            s->pump->RequestKeyFrame();
            return;
        }
        const StreamControls controls = TheWorld().StreamControlsOf(s->login->deviceId);
        s->framer->Video(frame, s->video, time(nullptr), controls);
        SendLensWhenDue(*s);
        SwitchCodecWhenDue(*s, controls);
    };
    StreamPump::AudioSink sound;
    if (device.audio) {
        sound = [weak](const uint8_t *alaw, size_t count) {
            std::shared_ptr<Stream> s = weak.lock();
            if (!s || s->data.Empty()) return;
            s->framer->Audio(alaw, count);
        };
    }
    std::shared_ptr<Login> login = stream->login;
    stream->pump->Start(video, sound, nullptr, [login] { return Sdk::Reachable(*login); });
}

}  // namespace

extern "C" {

int32_t CORVEX_CALL CORVEX_StartRealPlay(int32_t login, const CORVEX_REALPLAY_REQUEST *request) {
    Call call(tavro_sim::SdkCall::CorvexStartRealPlay);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, kLoginConnectWait, &l)) return call.FailZero(code);
    if (!request) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.Detail(Format("channel=%d stream=%d", request->channel, request->streamType));
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    if (request->channel < 0 || request->channel >= d->TotalChannels() || request->streamType < 0 ||
        request->streamType > 1) {
        return call.FailZero(CORVEX_ERR_CHANNEL);
    }
    auto stream = std::make_shared<Stream>();
    stream->login = l;
    stream->counted.Count(l->deviceId);
    stream->channel = request->channel;
    stream->streamType = request->streamType;
    stream->video = request->streamType == 0 ? d->video : d->subVideo;
    if (TheWorld().StreamControlsOf(l->deviceId).switchCodecAt == 0) {
        stream->video = OtherCodec(stream->video);
        stream->switched = true;
    }
    StreamPump::Options options = StreamPump::Options::Live(d->id, request->channel, request->streamType);
    options.audio = d->audio;
    stream->pump = std::make_unique<StreamPump>(stream->video, options);
    const int32_t handle = Sdk::Get().Add(Sdk::Get().Streams(), stream);
    StartLiveStream(stream, *d);
    return call.Ok(handle);
}

int32_t CORVEX_CALL CORVEX_StopRealPlay(int32_t stream) {
    Call call(SdkCall::CorvexStopRealPlay);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Stream> s = sdk.Remove(sdk.Streams(), stream);
    if (!s) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    s->pump->Stop();
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetRealDataCallback(int32_t stream, CorvexDataCallback callback, void *user) {
    Call call(SdkCall::CorvexSetRealDataCallback);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Stream> s = sdk.Find(sdk.Streams(), stream);
    if (!s) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    call.Detail(callback ? "set" : "cleared");
    s->data.Set(callback, user);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_MakeKeyFrame(int32_t login, int32_t channel, int32_t streamType) {
    Call call(tavro_sim::SdkCall::CorvexMakeKeyFrame);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    call.Detail(Format("channel=%d stream=%d", channel, streamType));
    for (const std::shared_ptr<Stream> &s : Sdk::Get().StreamsOf(l)) {
        if (s->channel == channel && s->streamType == streamType) s->pump->RequestKeyFrame();
    }
    return call.Ok(1);
}

}  // extern "C"
