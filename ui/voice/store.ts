// Dictation's state and operations: which voice model is chosen and on
// disk, the recording with its levels, the transcription, and the voice
// model downloads. `useVoice` subscribes a view to it; tests drive it with
// a fake bridge, clock and storage.

import { errorText } from '../shell/bridge'
import type { LoadedVoice } from '../shell/bridge'
import { readPlain, writePlain } from '../shell/storage'
import { isDownloadCancelled } from '../models/files'
import type { ModelsIo } from '../models/io'
import type { ConsentGate } from '../models/store'
import type { DownloadProgress } from '../models/types'
import {
  cancelRecording,
  DEFAULT_VOICE_MODEL,
  deleteVoiceModel,
  downloadVoiceModel,
  LEVELS_KEPT,
  onVoiceError,
  onVoiceFull,
  onVoiceLevel,
  readLoadedVoice,
  startRecording,
  stopRecording,
  unloadVoice,
  VOICE_MODEL_KEY,
  VOICE_MODELS,
  voiceModelById,
  voiceModelReady,
  type VoiceModelInfo,
} from './models'

export const FLASH_MS = 6000
export const NOT_DOWNLOADED_TEXT = 'The voice model has not been downloaded yet.'

export type VoiceFlash = 'transcribed' | 'empty' | null

export interface VoiceState {
  modelId: string
  model: VoiceModelInfo
  ready: boolean
  have: Record<string, boolean>
  loaded: LoadedVoice | null
  recording: boolean
  transcribing: boolean
  level: number
  levels: number[]
  seconds: number
  flash: VoiceFlash
  progress: DownloadProgress | null
  /** The id of the model being downloaded, while one is. */
  downloadingId: string | null
  error: string | null
}

/** The state before anything is known: nothing on disk, loaded or recording. */
export function idleVoiceState(modelId: string): VoiceState {
  return {
    modelId,
    model: voiceModelById(modelId),
    ready: false,
    have: {},
    loaded: null,
    recording: false,
    transcribing: false,
    level: 0,
    levels: [],
    seconds: 0,
    flash: null,
    progress: null,
    downloadingId: null,
    error: null,
  }
}

export interface VoiceOperations {
  setModelId(id: string): void
  clearError(): void
  start(): Promise<boolean>
  stop(): Promise<string>
  cancel(): void
  download(): Promise<void>
  cancelDownload(): void
  unload(): Promise<void>
  remove(model: VoiceModelInfo): Promise<void>
}

export type VoiceValue = VoiceState & VoiceOperations

export interface VoiceStoreOptions {
  network: ConsentGate
  /** Receives each non-empty transcript. */
  onText?: (text: string) => void
  /** The outside world; `realIo(storage)` on the page. Its storage keeps the chosen model. */
  io: ModelsIo
}

export class VoiceStore {
  private io: ModelsIo
  private network: ConsentGate
  private state: VoiceState
  private value: VoiceValue
  private listeners = new Set<() => void>()
  private removers: Promise<() => void>[] = []
  private flashTimer: unknown = null
  private cancelRemembered: (() => void) | null = null
  private starting = false
  onText: (text: string) => void

  constructor(options: VoiceStoreOptions) {
    this.io = options.io
    this.network = options.network
    this.onText = options.onText ?? (() => {})
    let modelId = DEFAULT_VOICE_MODEL
    try {
      modelId = readPlain(VOICE_MODEL_KEY, DEFAULT_VOICE_MODEL, this.io.storage)
    } catch {
      // Unreadable storage: the default model.
    }
    this.state = idleVoiceState(modelId)
    this.value = this.makeValue()
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): VoiceValue => this.value

  /** Reads the files' state once and starts listening to the voice events. */
  open(): void {
    writePlain(VOICE_MODEL_KEY, this.state.modelId, this.io.storage)
    void this.refresh()
    this.removers = [
      onVoiceLevel(this.io, (l) => {
        if (!this.state.recording) return
        this.set({ level: l.level, seconds: l.seconds, levels: [...this.state.levels, l.level].slice(-LEVELS_KEPT) })
      }),
      onVoiceFull(this.io, () => void this.stop()),
      // A microphone that opened but did not start: the recording ends
      // with its message instead of showing a silent meter.
      onVoiceError(this.io, (text) => {
        if (!this.state.recording) return
        this.set({ recording: false, level: 0, levels: [], seconds: 0, error: text })
        cancelRecording(this.io).catch(() => {})
      }),
    ]
  }

  /** Stops listening; the owner went away. */
  close(): void {
    for (const r of this.removers) r.then((remove) => remove()).catch(() => {})
    this.removers = []
    if (this.flashTimer !== null) this.io.clock.clearTimeout(this.flashTimer)
  }

  private set(patch: Partial<VoiceState>): void {
    this.state = { ...this.state, ...patch }
    if (patch.modelId !== undefined) {
      this.state.model = voiceModelById(this.state.modelId)
      writePlain(VOICE_MODEL_KEY, this.state.modelId, this.io.storage)
    }
    this.state.ready = this.state.have[this.state.modelId] === true
    if (patch.flash !== undefined) {
      if (this.flashTimer !== null) this.io.clock.clearTimeout(this.flashTimer)
      this.flashTimer = null
      if (patch.flash !== null)
        this.flashTimer = this.io.clock.setTimeout(() => {
          this.flashTimer = null
          this.set({ flash: null })
        }, FLASH_MS)
    }
    this.value = this.makeValue()
    for (const l of [...this.listeners]) l()
  }

  private makeValue(): VoiceValue {
    return {
      ...this.state,
      setModelId: (id) => this.setModelId(id),
      clearError: () => this.clearError(),
      start: () => this.record(),
      stop: () => this.stop(),
      cancel: () => this.cancel(),
      download: () => this.download(),
      cancelDownload: () => this.cancelDownload(),
      unload: () => this.unload(),
      remove: (m) => this.remove(m),
    }
  }

  async refresh(): Promise<void> {
    const answers = await Promise.all(
      VOICE_MODELS.map((m) => voiceModelReady(this.io, m).then((ok) => ok === true, () => false)),
    )
    const have: Record<string, boolean> = {}
    VOICE_MODELS.forEach((m, i) => (have[m.id] = answers[i]))
    this.set({ have })
    const loaded = await readLoadedVoice(this.io).catch(() => null)
    this.set({ loaded: loaded ?? null })
  }

  setModelId(id: string): void {
    this.set({ error: null, modelId: id })
  }

  clearError(): void {
    this.set({ error: null })
  }

  /** `start` of the value. */
  async record(): Promise<boolean> {
    // A press while the microphone is still opening is not a second start.
    if (this.starting || this.state.recording) return false
    this.set({ error: null })
    if (!this.state.ready) {
      this.set({ error: NOT_DOWNLOADED_TEXT })
      return false
    }
    this.starting = true
    try {
      await startRecording(this.io)
    } catch (error) {
      this.set({ error: errorText(error) })
      return false
    } finally {
      this.starting = false
    }
    this.set({ level: 0, levels: [], seconds: 0, flash: null, recording: true })
    return true
  }

  async stop(): Promise<string> {
    if (!this.state.recording) return ''
    this.set({ recording: false, transcribing: true })
    let text = ''
    try {
      text = await stopRecording(this.io, this.state.model)
      if (text !== '') this.onText(text)
      this.set({ flash: text !== '' ? 'transcribed' : 'empty' })
    } catch (error) {
      this.set({ error: errorText(error) })
      text = ''
    }
    this.set({ transcribing: false, level: 0, levels: [], seconds: 0 })
    void this.refresh()
    return text
  }

  cancel(): void {
    if (!this.state.recording) return
    this.set({ flash: null, recording: false, level: 0, levels: [], seconds: 0 })
    cancelRecording(this.io).catch(() => {})
  }

  async download(): Promise<void> {
    this.set({ error: null })
    // One voice download at a time: a press before its first progress
    // event would only be refused natively and lose the running one's Cancel.
    if (this.state.progress !== null || this.state.downloadingId !== null) return
    if (!(await this.network.request('model-download'))) return
    const model = this.state.model
    const handle = downloadVoiceModel(this.io, model, (p) => this.set({ progress: { ...p } }))
    this.cancelRemembered = handle.cancel
    this.set({ downloadingId: model.id })
    try {
      await this.network.track('model-download', () => handle.promise)
    } catch (error) {
      if (!isDownloadCancelled(error)) this.set({ error: errorText(error) })
    } finally {
      this.cancelRemembered = null
      this.set({ progress: null, downloadingId: null })
      void this.refresh()
    }
  }

  cancelDownload(): void {
    this.cancelRemembered?.()
  }

  async unload(): Promise<void> {
    try {
      await unloadVoice(this.io)
    } catch {
      return
    }
    await this.refresh()
  }

  async remove(model: VoiceModelInfo): Promise<void> {
    this.set({ error: null })
    try {
      await deleteVoiceModel(this.io, model)
    } catch (error) {
      this.set({ error: errorText(error) })
    }
    await this.refresh()
  }
}
