// The interface's line icons: one frame (24 × 24 view box, no fill,
// stroked in the current text colour at 1.7 with round caps and joins,
// hidden from assistive technology), each icon only strokes inside it.

import type { ReactNode } from 'react'

export interface IconProps {
  size?: number
}

export function Icon({ size, children }: { size: number; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.7}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  )
}

export function PlusIcon({ size = 16 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M12 5v14M5 12h14" />
    </Icon>
  )
}

export function SparkleIcon({ size = 16 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M12 3c.6 4.6 2.4 6.4 7 7-4.6.6-6.4 2.4-7 7-.6-4.6-2.4-6.4-7-7 4.6-.6 6.4-2.4 7-7Z" />
      <path d="M19 16.5c.2 1.4.8 2 2.2 2.2-1.4.2-2 .8-2.2 2.2-.2-1.4-.8-2-2.2-2.2 1.4-.2 2-.8 2.2-2.2Z" />
    </Icon>
  )
}

export function GearIcon({ size = 16 }: IconProps) {
  return (
    <Icon size={size}>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
      <circle cx="12" cy="12" r="6.5" />
    </Icon>
  )
}

export function ChevronIcon({ size = 15 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="m9 6 6 6-6 6" />
    </Icon>
  )
}

export function ArrowIcon({ size = 17 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M5 12h14M13 6l6 6-6 6" />
    </Icon>
  )
}

export function TrashIcon({ size = 14 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M4 7h16M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5" />
    </Icon>
  )
}

export function CloudIcon({ size = 14 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M7 18.5h10.5a4 4 0 0 0 .6-7.96A6 6 0 0 0 6.5 9.2 4.7 4.7 0 0 0 7 18.5Z" />
    </Icon>
  )
}

export function ChatIcon({ size = 15 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M20 12.5c0 3.6-3.6 6.5-8 6.5-1.1 0-2.2-.2-3.1-.5L4 20l1.3-3.6C4.5 15.3 4 14 4 12.5 4 8.9 7.6 6 12 6s8 2.9 8 6.5Z" />
    </Icon>
  )
}

export function LayersIcon({ size = 15 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="m12 4 8.5 4.5L12 13 3.5 8.5 12 4Z" />
      <path d="m3.5 13 8.5 4.5 8.5-4.5" />
    </Icon>
  )
}

export function ShieldIcon({ size = 15 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M12 3 5 5.8v5.5c0 4.4 2.9 8.1 7 9.7 4.1-1.6 7-5.3 7-9.7V5.8L12 3Z" />
    </Icon>
  )
}

export function BoltIcon({ size = 15 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M13 3 5 13.5h6L10 21l8-10.5h-6L13 3Z" />
    </Icon>
  )
}

export function SidebarIcon({ size = 16 }: IconProps) {
  return (
    <Icon size={size}>
      <rect x="3.5" y="5" width="17" height="14" rx="2.5" />
      <path d="M9 5v14" />
    </Icon>
  )
}

export function PencilIcon({ size = 14 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M15.5 5.5 18.5 8.5M4 20l1-4.5L16 4.5a2.1 2.1 0 0 1 3 3L8 18.5 4 20Z" />
    </Icon>
  )
}

export function PinIcon({ size = 13 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M9 4h6M10 4v5.5L7 13h10l-3-3.5V4M12 13v7" />
    </Icon>
  )
}

export function SearchIcon({ size = 15 }: IconProps) {
  return (
    <Icon size={size}>
      <circle cx="11" cy="11" r="6.5" />
      <path d="m16 16 4.5 4.5" />
    </Icon>
  )
}

export function PaperclipIcon({ size = 16 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="m19.5 11.5-7.3 7.3a4.6 4.6 0 0 1-6.5-6.5l7.8-7.8a3 3 0 0 1 4.3 4.3L10 16.6a1.5 1.5 0 0 1-2.1-2.1l6.9-6.9" />
    </Icon>
  )
}

export function DocumentIcon({ size = 14 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8l-5-5Z" />
      <path d="M14 3v5h5M9 13h6M9 17h6" />
    </Icon>
  )
}

export function BookIcon({ size = 14 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M5 5.5A2.5 2.5 0 0 1 7.5 3H19v15H7.5A2.5 2.5 0 0 0 5 20.5v-15Z" />
      <path d="M5 20.5A2.5 2.5 0 0 1 7.5 18H19v3H7.5" />
    </Icon>
  )
}

export function MicIcon({ size = 16 }: IconProps) {
  return (
    <Icon size={size}>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7" />
    </Icon>
  )
}

export function DiskIcon({ size = 13 }: IconProps) {
  return (
    <Icon size={size}>
      <rect x="3.5" y="4.5" width="17" height="15" rx="3.5" />
      <circle cx="11" cy="12" r="4" />
      <path d="M17 16.5h.01" />
    </Icon>
  )
}

export function ChipIcon({ size = 13 }: IconProps) {
  return (
    <Icon size={size}>
      <rect x="7" y="7" width="10" height="10" rx="1.5" />
      <path d="M10 7V4M14 7V4M10 20v-3M14 20v-3M7 10H4M7 14H4M20 10h-3M20 14h-3" />
    </Icon>
  )
}

export function ExternalLinkIcon({ size = 13 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M18 13.5V18a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4.5M14 4h6v6M20 4l-9 9" />
    </Icon>
  )
}

export function DownloadIcon({ size = 12 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M12 4v11M7 10.5l5 5 5-5M5 20h14" />
    </Icon>
  )
}

export function HeartIcon({ size = 12 }: IconProps) {
  return (
    <Icon size={size}>
      <path d="M12 20s-7.5-4.6-7.5-10.1A4.3 4.3 0 0 1 12 7.3a4.3 4.3 0 0 1 7.5 2.6C19.5 15.4 12 20 12 20Z" />
    </Icon>
  )
}
