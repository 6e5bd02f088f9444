import { describe, expect, it } from 'vitest'
import { TestApp, flush } from '../test/app'
import { VOICE_MODEL_KEY, voiceModelById, voiceModelUrl, VOICE_MODELS } from './models'
import { FLASH_MS, NOT_DOWNLOADED_TEXT, VoiceStore } from './store'

// The native voice side as the page sees it: files in the voice folder,
// one loaded model, a recording that answers `voice_stop` with `said`.
class VoiceApp extends TestApp {
  texts: string[] = []
  said = 'hello there'
  recording = false
  loadedFile: string | null = null
  store: VoiceStore

  constructor(stored?: string) {
    super()
    if (stored !== undefined) this.storage.setItem(VOICE_MODEL_KEY, stored)
    this.bridge
      .on('voice_model_ready', (a) => this.files.has(`voice/${a.file}`))
      .on('voice_loaded', () => (this.loadedFile ? { file: this.loadedFile, bytes: 1234 } : null))
      .on('voice_start', () => {
        if (this.recording) throw 'Already recording'
        this.recording = true
        return null
      })
      .on('voice_stop', (a) => {
        if (!this.recording) throw 'Not recording'
        this.recording = false
        this.loadedFile = String(a.file)
        return this.said
      })
      .on('voice_cancel', () => {
        this.recording = false
        return null
      })
      .on('voice_unload', () => {
        this.loadedFile = null
        return null
      })
      .on('voice_delete', (a) => {
        if (this.loadedFile === a.file) this.loadedFile = null
        this.files.delete(`voice/${a.file}`)
        return null
      })
    this.store = new VoiceStore({ network: this.gate, io: this.io, onText: (t) => this.texts.push(t) })
  }
  get v() {
    return this.store.snapshot()
  }
  async open() {
    this.store.open()
    await flush()
  }
}

describe('voice models', () => {
  it('lists the three English models and falls back to base', () => {
    expect(VOICE_MODELS.map((m) => [m.id, m.file, m.sizeBytes])).toEqual([
      ['tiny.en', 'ggml-tiny.en.bin', 77_704_715],
      ['base.en', 'ggml-base.en.bin', 147_964_211],
      ['small.en', 'ggml-small.en.bin', 487_614_201],
    ])
    expect(voiceModelById('medium').id).toBe('base.en')
    expect(voiceModelUrl(VOICE_MODELS[0])).toMatch(/\/ggerganov\/whisper\.cpp\/resolve\/main\/ggml-tiny\.en\.bin\?download=true$/)
  })
})

describe('useVoice store', () => {
  it('reads the stored choice and the files once, and keeps an unknown id without a ready model', async () => {
    const app = new VoiceApp('medium.en')
    app.files.set('voice/ggml-base.en.bin', 147_964_211)
    await app.open()
    expect(app.v.modelId).toBe('medium.en')
    expect(app.v.model.id).toBe('base.en')
    expect(app.v.have).toEqual({ 'tiny.en': false, 'base.en': true, 'small.en': false })
    expect(app.v.ready).toBe(false)
    expect(await app.v.start()).toBe(false)
    expect(app.v.error).toBe(NOT_DOWNLOADED_TEXT)
    expect(app.bridge.callsOf('voice_start')).toHaveLength(0)
    app.v.setModelId('base.en')
    expect(app.v.ready).toBe(true)
    expect(app.v.error).toBeNull()
    expect(app.storage.getItem(VOICE_MODEL_KEY)).toBe('base.en')
  })

  it('records with levels, transcribes into the handler and flashes for six seconds', async () => {
    const app = new VoiceApp()
    app.files.set('voice/ggml-base.en.bin', 147_964_211)
    await app.open()
    expect(await app.v.start()).toBe(true)
    expect(app.v.recording).toBe(true)
    for (let i = 0; i < 50; i++) app.bridge.emit('voice://level', { level: i / 100, seconds: i / 10 })
    expect(app.v.levels).toHaveLength(48)
    expect(app.v.levels[47]).toBe(0.49)
    expect(app.v.seconds).toBeCloseTo(4.9)
    const text = await app.v.stop()
    expect(text).toBe('hello there')
    expect(app.texts).toEqual(['hello there'])
    expect(app.v).toMatchObject({ recording: false, transcribing: false, level: 0, levels: [], seconds: 0, flash: 'transcribed' })
    await flush()
    expect(app.v.loaded).toEqual({ file: 'ggml-base.en.bin', bytes: 1234 })
    await app.clock.advance(FLASH_MS - 1)
    expect(app.v.flash).toBe('transcribed')
    await app.clock.advance(1)
    expect(app.v.flash).toBeNull()
  })

  it('an empty transcript flashes "empty" and reaches no handler; a failure shows its text', async () => {
    const app = new VoiceApp()
    app.files.set('voice/ggml-base.en.bin', 1)
    await app.open()
    app.said = ''
    await app.v.start()
    expect(await app.v.stop()).toBe('')
    expect(app.v.flash).toBe('empty')
    expect(app.texts).toEqual([])
    await app.v.start()
    app.bridge.on('voice_stop', () => {
      throw 'Could not load the voice model: Failed to create a new whisper context.'
    })
    expect(await app.v.stop()).toBe('')
    expect(app.v.error).toBe('Could not load the voice model: Failed to create a new whisper context.')
    expect(app.v.flash).toBeNull() // the start cleared it; a failure sets none
    expect(await app.v.stop()).toBe('') // not recording: nothing happens
    expect(app.bridge.callsOf('voice_stop')).toHaveLength(2)
  })

  it('"voice://full" stops and transcribes like the user would', async () => {
    const app = new VoiceApp()
    app.files.set('voice/ggml-base.en.bin', 1)
    await app.open()
    await app.v.start()
    app.bridge.emit('voice://full', null)
    await flush()
    expect(app.texts).toEqual(['hello there'])
    expect(app.v.recording).toBe(false)
  })

  it('"voice://error" ends the recording with its message', async () => {
    const app = new VoiceApp()
    app.files.set('voice/ggml-base.en.bin', 1)
    await app.open()
    await app.v.start()
    app.bridge.emit('voice://error', 'Connection refused')
    await flush()
    expect(app.v).toMatchObject({ recording: false, error: 'Connection refused' })
    expect(app.bridge.callsOf('voice_cancel')).toHaveLength(1)
  })

  it('a second start while the microphone opens is ignored; cancel discards', async () => {
    const app = new VoiceApp()
    app.files.set('voice/ggml-base.en.bin', 1)
    await app.open()
    let open!: () => void
    app.bridge.on('voice_start', () => new Promise((resolve) => (open = () => resolve(null))))
    const first = app.v.start()
    expect(await app.v.start()).toBe(false)
    open()
    expect(await first).toBe(true)
    expect(app.bridge.callsOf('voice_start')).toHaveLength(1)
    expect(app.v.error).toBeNull()
    app.v.cancel()
    expect(app.v.recording).toBe(false)
    expect(app.bridge.callsOf('voice_cancel')).toHaveLength(1)
    app.v.cancel() // not recording: nothing
    expect(app.bridge.callsOf('voice_cancel')).toHaveLength(1)
    app.bridge.on('voice_start', () => {
      throw 'No microphone was found.'
    })
    expect(await app.v.start()).toBe(false)
    expect(app.v.error).toBe('No microphone was found.')
  })

  it('downloads into the voice folder under consent, the bar following the model being fetched', async () => {
    const app = new VoiceApp('tiny.en')
    await app.open()
    const done = app.v.download()
    await flush()
    const started = app.bridge.callsOf('download_start')
    expect(started).toHaveLength(1)
    expect(started[0].args).toMatchObject({ id: 'voice:tiny.en', filename: 'ggml-tiny.en.bin', expectedSize: 77_704_715, dir: 'voice' })
    expect(app.gate.asked).toEqual(['model-download'])
    // A second press before the first progress event starts nothing.
    await app.v.download()
    expect(app.bridge.callsOf('download_start')).toHaveLength(1)
    expect(app.v.error).toBeNull()
    app.downloads.chunk('voice:tiny.en', 1000, 500)
    expect(app.v.progress).toEqual({ received: 1000, total: 77_704_715, bytesPerSec: 500 })
    app.v.setModelId('small.en')
    expect(app.v.downloadingId).toBe('tiny.en')
    app.v.cancelDownload()
    app.downloads.chunk('voice:tiny.en', 2000)
    await done
    expect(app.v.error).toBeNull() // a cancel is not shown
    expect(app.v).toMatchObject({ progress: null, downloadingId: null })
    expect(app.gate.tracked.map((t) => t.purpose)).toEqual(['model-download'])
  })

  it('a refused consent downloads nothing; a failed download shows its text and refreshes', async () => {
    const app = new VoiceApp()
    await app.open()
    app.gate.answers['model-download'] = false
    await app.v.download()
    expect(app.bridge.callsOf('download_start')).toHaveLength(0)
    app.gate.answers['model-download'] = true
    const done = app.v.download()
    await flush()
    app.downloads.finish('voice:base.en', { ok: false, cancelled: false, error: 'HTTP 404' })
    await done
    expect(app.v.error).toBe('HTTP 404')
    const next = app.v.download()
    await flush()
    app.downloads.complete('voice:base.en')
    await next
    await flush()
    expect(app.v.ready).toBe(true)
    expect(app.v.error).toBeNull()
  })

  it('unload and remove refresh what is on disk and in memory', async () => {
    const app = new VoiceApp()
    app.files.set('voice/ggml-base.en.bin', 1)
    app.loadedFile = 'ggml-base.en.bin'
    await app.open()
    expect(app.v.loaded?.file).toBe('ggml-base.en.bin')
    await app.v.unload()
    expect(app.v.loaded).toBeNull()
    await app.v.remove(VOICE_MODELS[1])
    expect(app.v.have['base.en']).toBe(false)
    app.bridge.on('voice_delete', () => {
      throw 'Could not delete the file: Permission denied'
    })
    await app.v.remove(VOICE_MODELS[0])
    expect(app.v.error).toBe('Could not delete the file: Permission denied')
  })
})
