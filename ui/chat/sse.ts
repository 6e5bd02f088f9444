// Server-sent events, parsed as the web platform's event-stream format
// says: lines end with CR, LF or CRLF (also when the CR and LF arrive in
// different chunks), lines starting with a colon are comments, "data"
// lines of one event are joined with line feeds, a blank line dispatches
// the event, and an event cut off by the end of the stream is dropped.
// Bytes are decoded as UTF-8 in stream mode, so a character split across
// chunks arrives whole.

export interface SseEvent {
  /** "message" unless the event named another type. */
  type: string
  data: string
  lastEventId: string
}

export class SseParser {
  private line = ''
  private skipLineFeed = false
  private data = ''
  private hasData = false
  private type = ''
  private lastEventId = ''

  constructor(private readonly onEvent: (event: SseEvent) => void) {}

  /** Feeds decoded text; complete events are dispatched before it returns. */
  feed(chunk: string): void {
    if (chunk === '') return
    let at = 0
    if (this.skipLineFeed && chunk.charCodeAt(0) === 10) at = 1
    this.skipLineFeed = false
    while (at < chunk.length) {
      const cr = chunk.indexOf('\r', at)
      const lf = chunk.indexOf('\n', at)
      const end = cr < 0 ? lf : lf < 0 ? cr : Math.min(cr, lf)
      if (end < 0) {
        this.line += chunk.slice(at)
        return
      }
      const line = this.line + chunk.slice(at, end)
      this.line = ''
      at = end + 1
      if (end === cr) {
        if (at < chunk.length) {
          if (chunk.charCodeAt(at) === 10) at++
        } else {
          // The LF of a CRLF may come with the next chunk.
          this.skipLineFeed = true
        }
      }
      this.processLine(line)
    }
  }

  /** The stream ended: an unfinished event is dropped, as the standard says. */
  end(): void {
    this.line = ''
    this.data = ''
    this.hasData = false
    this.type = ''
  }

  private processLine(line: string): void {
    if (line === '') {
      this.dispatch()
      return
    }
    if (line.charCodeAt(0) === 58) return // ":" starts a comment
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value.charCodeAt(0) === 32) value = value.slice(1)
    switch (field) {
      case 'data':
        this.data += this.hasData ? '\n' + value : value
        this.hasData = true
        break
      case 'event':
        this.type = value
        break
      case 'id':
        if (!value.includes('\0')) this.lastEventId = value
        break
      default:
        // "retry" only matters to a reconnecting client; others are ignored.
        break
    }
  }

  private dispatch(): void {
    if (!this.hasData) {
      this.type = ''
      return
    }
    const event = { type: this.type || 'message', data: this.data, lastEventId: this.lastEventId }
    this.data = ''
    this.hasData = false
    this.type = ''
    this.onEvent(event)
  }
}

/** Decodes a byte stream chunk by chunk into a parser. */
export class SseDecoder {
  private readonly decoder = new TextDecoder('utf-8')
  readonly parser: SseParser

  constructor(onEvent: (event: SseEvent) => void) {
    this.parser = new SseParser(onEvent)
  }

  push(bytes: Uint8Array): void {
    this.parser.feed(this.decoder.decode(bytes, { stream: true }))
  }

  /** The bytes ended: flushes the decoder and drops an unfinished event. */
  finish(): void {
    this.parser.feed(this.decoder.decode())
    this.parser.end()
  }
}
