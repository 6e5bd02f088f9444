// The chat's records: what a conversation holds and what an attached
// document gives the send flow. Stored conversations keep exactly these
// keys; optional ones are left out when absent.

export type Role = 'user' | 'assistant'

export type DocumentKind = 'pdf' | 'docx' | 'epub' | 'text' | 'image'

/** One attached file, named by its id in the documents folder. */
export interface Attachment {
  id: string
  name: string
  kind: DocumentKind
  bytes: number
  /** The estimate shown on the chip. */
  tokens: number
  sectionCount: number
}

export interface ChatMessage {
  id: string
  role: Role
  /** A user message: the typed text only, trimmed. A reply: exactly as streamed. */
  content: string
  attachments?: Attachment[]
  tokensPerSec?: number
  seconds?: number
  thinkSeconds?: number
}

export interface Conversation {
  id: string
  title: string
  messages: ChatMessage[]
  createdAt: number
  updatedAt: number
  modelId?: string
  pinned?: boolean
  renamed?: boolean
}

export interface DocumentSection {
  /** From 1; a PDF may leave gaps. */
  index: number
  label?: string
  text: string
}

export interface PreparedImage {
  /** A base64 PNG or JPEG data URI. */
  dataUri: string
  width: number
  height: number
}

export interface ExtractedDocument {
  kind: DocumentKind
  sections: DocumentSection[]
  image?: PreparedImage
  warning?: string
}

/** What `take` of the pending attachments hands to the send flow. */
export interface TakenAttachment {
  attachment: Attachment
  doc: ExtractedDocument
}
