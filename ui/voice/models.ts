// The built-in voice models and the wrappers of the seven voice commands.

import type { Level, LoadedVoice } from '../shell/bridge'
import { MODEL_HUB_URL } from '../shell/settings'
import { storageKey } from '../shell/storage'
import { downloadFile } from '../models/files'
import type { ModelsIo } from '../models/io'
import type { DownloadProgress } from '../models/types'

export interface VoiceModelInfo {
  id: string
  name: string
  /** The file's name in the voice folder and in the repository. */
  file: string
  sizeBytes: number
  blurb: string
  recommended?: boolean
}

export const VOICE_MODELS: readonly VoiceModelInfo[] = Object.freeze([
  {
    id: 'tiny.en',
    name: 'Tiny',
    file: 'ggml-tiny.en.bin',
    sizeBytes: 77_704_715,
    blurb: 'Fastest and smallest. Fine for short, clearly spoken notes.',
  },
  {
    id: 'base.en',
    name: 'Base',
    file: 'ggml-base.en.bin',
    sizeBytes: 147_964_211,
    blurb:
      'The right default. Handles ordinary speech and punctuation well, and turns a minute of audio into text in a few seconds.',
    recommended: true,
  },
  {
    id: 'small.en',
    name: 'Small',
    file: 'ggml-small.en.bin',
    sizeBytes: 487_614_201,
    blurb: 'Best accuracy on names, jargon and accents. Noticeably slower to transcribe.',
  },
])

export const DEFAULT_VOICE_MODEL = 'base.en'
/** The composer's countdown; the native side stops a recording there too. */
export const MAX_RECORDING_SECONDS = 120
export const VOICE_DIR = 'voice'
export const LEVELS_KEPT = 48
/** whisper.cpp's model repository on the model hub. */
export const VOICE_MODEL_REPOSITORY = 'ggerganov/whisper.cpp'
export const VOICE_MODEL_KEY = storageKey('voice-model', 1)

const BASE = VOICE_MODELS.find((m) => m.id === DEFAULT_VOICE_MODEL)!

/** The row with that id, else the "base.en" row. */
export function voiceModelById(id: string): VoiceModelInfo {
  return VOICE_MODELS.find((m) => m.id === id) ?? BASE
}

export function voiceModelByFile(file: string): VoiceModelInfo | undefined {
  return VOICE_MODELS.find((m) => m.file === file)
}

export function voiceModelUrl(model: VoiceModelInfo): string {
  return `${MODEL_HUB_URL}/${VOICE_MODEL_REPOSITORY}/resolve/main/${model.file}?download=true`
}

export const voiceModelReady = (io: ModelsIo, m: VoiceModelInfo) => io.invoke('voice_model_ready', { file: m.file })
export const startRecording = (io: ModelsIo) => io.invoke('voice_start', {})
export const stopRecording = (io: ModelsIo, m: VoiceModelInfo) => io.invoke('voice_stop', { file: m.file })
export const cancelRecording = (io: ModelsIo) => io.invoke('voice_cancel', {})
export const unloadVoice = (io: ModelsIo) => io.invoke('voice_unload', {})
export const readLoadedVoice = (io: ModelsIo): Promise<LoadedVoice | null> => io.invoke('voice_loaded', {})
export const deleteVoiceModel = (io: ModelsIo, m: VoiceModelInfo) => io.invoke('voice_delete', { file: m.file })

export function onVoiceLevel(io: ModelsIo, handler: (level: Level) => void): Promise<() => void> {
  return io.listen('voice://level', ({ payload }) => handler(payload))
}

export function onVoiceFull(io: ModelsIo, handler: () => void): Promise<() => void> {
  return io.listen('voice://full', () => handler())
}

export function onVoiceError(io: ModelsIo, handler: (text: string) => void): Promise<() => void> {
  return io.listen('voice://error', ({ payload }) => handler(String(payload)))
}

/** Fetches a voice model into the voice folder, id "voice:<id>". */
export function downloadVoiceModel(
  io: ModelsIo,
  model: VoiceModelInfo,
  onProgress: (progress: DownloadProgress) => void,
): { promise: Promise<void>; cancel: () => void } {
  const id = `voice:${model.id}`
  const item = { id, url: voiceModelUrl(model), filename: model.file, size: model.sizeBytes, dir: VOICE_DIR }
  return {
    promise: downloadFile(io, item, model.sizeBytes, 0, onProgress),
    cancel: () => {
      io.invoke('download_cancel', { id }).catch(() => {})
    },
  }
}
