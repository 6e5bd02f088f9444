// The Models screen's Voice tab: one card per built-in voice model, with
// its download, selection, unload and delete.

import { ArmedButton } from '../models/ArmedButton'
import { DownloadEstimate } from '../models/DownloadEstimate'
import { formatBytes, formatEta, formatSpeed } from '../shell/format'
import { SizeLabel } from '../shell/SizeLabel'
import { VOICE_MODELS, type VoiceModelInfo } from './models'
import type { VoiceValue } from './store'

export const VOICE_LEDE =
  'Dictation runs on this machine too. The recording is held in memory, transcribed here, and discarded. It is never written to disk or uploaded.'

export function VoiceModelsTab({ voice, speed }: { voice: VoiceValue; speed: number | null }) {
  return (
    <div className="voice-models">
      <p className="lede">{VOICE_LEDE}</p>
      {voice.error && <p className="error">{voice.error}</p>}
      {VOICE_MODELS.map((m) => (
        <VoiceCard key={m.id} model={m} voice={voice} speed={speed} />
      ))}
    </div>
  )
}

function VoiceCard({ model, voice, speed }: { model: VoiceModelInfo; voice: VoiceValue; speed: number | null }) {
  const selected = model.id === voice.modelId
  // The bar stays with the model being fetched, whichever card is selected.
  const progress = voice.downloadingId === model.id ? voice.progress : null
  const downloading = voice.downloadingId === model.id
  const onDisk = voice.have[model.id] === true
  const inMemory = voice.loaded !== null && voice.loaded.file === model.file
  const pill = inMemory
    ? { cls: 'pill on', text: 'IN MEMORY' }
    : selected && onDisk
      ? { cls: 'pill soft', text: 'SELECTED' }
      : onDisk
        ? { cls: 'pill', text: 'ON DISK' }
        : null
  return (
    <article className="model-card" data-selected={selected ? 'true' : 'false'}>
      <div className="model-card-head">
        <h3>
          {model.name}
          {pill && <span className={pill.cls}>{pill.text}</span>}
        </h3>
        <SizeLabel bytes={model.sizeBytes} kind="disk" icon />
      </div>
      <p className="blurb">{model.blurb}</p>
      {selected && onDisk && !inMemory && (
        <p className="estimate">
          Downloaded and ready. It loads into memory the first time you dictate, and stays there until you unload it or
          quit.
        </p>
      )}
      {inMemory && voice.loaded && (
        <p className="resident">
          Holding about <SizeLabel bytes={voice.loaded.bytes} kind="memory" icon />. Unloading gives it back and leaves the
          weights on disk.
        </p>
      )}
      {progress && (
        <div className="progress">
          <div className="track">
            <div className="fill" style={{ width: `${progress.total > 0 ? (progress.received / progress.total) * 100 : 0}%` }} />
          </div>
          <div className="meta progress-meta">
            <span>
              {formatBytes(progress.received)} of {formatBytes(progress.total)} · {formatSpeed(progress.bytesPerSec)}
            </span>
            <span className="eta">
              {progress.bytesPerSec > 0 ? formatEta((progress.total - progress.received) / progress.bytesPerSec) : 'estimating…'}
            </span>
          </div>
        </div>
      )}
      {!onDisk && !downloading && speed !== null && speed > 0 && (
        <DownloadEstimate remaining={model.sizeBytes} speed={speed} />
      )}
      <div className="actions">
        {downloading ? (
          <button type="button" className="ghost" onClick={() => voice.cancelDownload()}>
            Cancel
          </button>
        ) : (
          <>
            {!selected && (
              <button type="button" className={onDisk ? 'ghost' : 'primary'} onClick={() => voice.setModelId(model.id)}>
                Use this one
              </button>
            )}
            {selected && !onDisk && (
              <button type="button" className="primary" onClick={() => void voice.download()}>
                Download
              </button>
            )}
            {inMemory && (
              <button type="button" className="ghost" onClick={() => void voice.unload()}>
                Unload from memory
              </button>
            )}
            {onDisk && (
              <ArmedButton
                label="Delete"
                confirm={`Delete ${formatBytes(model.sizeBytes)} from disk?`}
                onConfirm={() => void voice.remove(model)}
              />
            )}
          </>
        )}
      </div>
    </article>
  )
}
